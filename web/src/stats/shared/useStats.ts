import { useQuery } from "@tanstack/react-query";
import { linkStatsQuery, statsQuery } from "../../api/stats";

export function useGlobalStats(days: number) {
  return useQuery(statsQuery(days));
}

export function useLinkStats(code: string, days: number) {
  return useQuery(linkStatsQuery(code, days));
}
