import { keepPreviousData, queryOptions } from "@tanstack/react-query";
import { api } from "./client";
import type { LinkStatsResponse, StatsResponse } from "./types";

export const statsKeys = {
  all: ["stats"] as const,
  global: (days: number) => ["stats", days] as const,
  ofLink: (code: string) => ["linkStats", code] as const,
  link: (code: string, days: number) => ["linkStats", code, days] as const,
};

// Both statistics reads stay fresh for a minute and keep showing the previous window while
// another loads.
const FRESH_MS = 60_000;

export const statsQuery = (days: number) =>
  queryOptions({
    queryKey: statsKeys.global(days),
    queryFn: () => api.get<StatsResponse>("/stats", { query: { days } }),
    placeholderData: keepPreviousData,
    staleTime: FRESH_MS,
  });

export const linkStatsQuery = (code: string, days: number) =>
  queryOptions({
    queryKey: statsKeys.link(code, days),
    queryFn: () => api.get<LinkStatsResponse>("/links/{code}/stats", { path: { code }, query: { days } }),
    enabled: code !== "",
    placeholderData: keepPreviousData,
    staleTime: FRESH_MS,
  });
