import { keepPreviousData, QueryClient, type QueryClient as QC } from "@tanstack/react-query";
import { ApiError } from "./client";

// Keys of the read cache. Pages build their keys here so that the stale-marking below
// reaches them.
export const qk = {
  me: ["me"] as const,
  links: (params: Record<string, unknown>) => ["links", params] as const,
  link: (code: string) => ["link", code] as const,
  stats: (days: number) => ["stats", days] as const,
  linkStats: (code: string, days: number) => ["linkStats", code, days] as const,
  tokens: ["tokens"] as const,
  nodes: ["nodes"] as const,
};

// Per-read options; spread them into useQuery next to the key and the query function.
export const readRules = {
  me: { retry: false, staleTime: 5 * 60_000 },
  links: { placeholderData: keepPreviousData },
  link: (code: string) => ({ enabled: code !== "" }),
  stats: { placeholderData: keepPreviousData, staleTime: 60_000 },
  linkStats: (code: string) => ({
    enabled: code !== "",
    placeholderData: keepPreviousData,
    staleTime: 60_000,
  }),
  nodes: { refetchInterval: 30_000 },
};

// Whether a failed read is worth one more try: not when the API refused it (a 4xx answer
// says the same again), so a missing link shows at once and is asked for once.
export function retryRead(failures: number, error: unknown): boolean {
  if (error instanceof ApiError && error.status >= 400 && error.status < 500) return false;
  return failures < 1;
}

// A failed read is retried once unless the API refused it; reads are not repeated when the
// window regains focus.
export function newQueryClient(): QueryClient {
  return new QueryClient({
    defaultOptions: {
      queries: { retry: retryRead, refetchOnWindowFocus: false },
      mutations: { retry: false },
    },
  });
}

// After a created, edited, expired or deleted link.
export function linkChanged(qc: QC, code: string): Promise<void> {
  return Promise.all([
    qc.invalidateQueries({ queryKey: ["links"] }),
    qc.invalidateQueries({ queryKey: ["stats"] }),
    qc.invalidateQueries({ queryKey: ["link", code] }),
    qc.invalidateQueries({ queryKey: ["linkStats", code] }),
  ]).then(() => undefined);
}

// After a bulk request.
export function bulkChanged(qc: QC): Promise<void> {
  return Promise.all([
    qc.invalidateQueries({ queryKey: ["links"] }),
    qc.invalidateQueries({ queryKey: ["stats"] }),
  ]).then(() => undefined);
}

export function tokensChanged(qc: QC): Promise<void> {
  return qc.invalidateQueries({ queryKey: ["tokens"] });
}

// After a node is registered, edited, switched on or off, deleted or synced.
export function nodesChanged(qc: QC): Promise<void> {
  return qc.invalidateQueries({ queryKey: ["nodes"] });
}
