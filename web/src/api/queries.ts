import { QueryClient } from "@tanstack/react-query";
import { ApiError } from "./client";

// Whether a failed read is worth one more try: not when the API refused it (a 4xx answer
// says the same again), so a missing link shows at once and is asked for once.
export function retryRead(failures: number, error: unknown): boolean {
  if (error instanceof ApiError && error.status >= 400 && error.status < 500) return false;
  return failures < 1;
}

// The read cache. A failed read is retried once unless the API refused it; reads are not
// repeated when the window regains focus. Each resource's module under api/ holds its keys,
// reads and changes.
export function newQueryClient(): QueryClient {
  return new QueryClient({
    defaultOptions: {
      queries: { retry: retryRead, refetchOnWindowFocus: false },
      mutations: { retry: false },
    },
  });
}
