import { useQuery } from "@tanstack/react-query";
import { api } from "../../api/client";
import { qk, readRules } from "../../api/queries";
import type { LinkStatsResponse, StatsResponse } from "../../api/types";

export function useGlobalStats(days: number) {
  return useQuery({
    queryKey: qk.stats(days),
    queryFn: () => api.get<StatsResponse>("/stats", { query: { days } }),
    ...readRules.stats,
  });
}

export function useLinkStats(code: string, days: number) {
  return useQuery({
    queryKey: qk.linkStats(code, days),
    queryFn: () => api.get<LinkStatsResponse>("/links/{code}/stats", { path: { code }, query: { days } }),
    ...readRules.linkStats(code),
  });
}
