import { queryOptions, useMutation, useQueryClient } from "@tanstack/react-query";
import { api, ApiError } from "./client";
import type { Reactions } from "./mutation";
import type { ListTokensResponse, Scope, Token } from "./types";

export const tokenKeys = { all: ["tokens"] as const };

export const tokensQuery = () =>
  queryOptions({
    queryKey: tokenKeys.all,
    queryFn: () => api.get<ListTokensResponse>("/tokens").then((r) => r.tokens),
  });

export function useCreateToken(r: Reactions<Token, { name: string; scopes: Scope[] }> = {}) {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: (body: { name: string; scopes: Scope[] }) => api.post<Token>("/tokens", { body }),
    onSuccess: (tok, body) => {
      void qc.invalidateQueries({ queryKey: tokenKeys.all });
      r.onSuccess?.(tok, body);
    },
    onError: r.onError,
    onSettled: r.onSettled,
  });
}

// A token that turns out to be gone already leaves the list too.
export function useRevokeToken(r: Reactions<void, number> = {}) {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: (id: number) => api.del<void>("/tokens/{id}", { path: { id } }),
    onSuccess: (d, id) => {
      void qc.invalidateQueries({ queryKey: tokenKeys.all });
      r.onSuccess?.(d, id);
    },
    onError: (e, id) => {
      r.onError?.(e, id);
      if (e instanceof ApiError && e.status === 404) void qc.invalidateQueries({ queryKey: tokenKeys.all });
    },
    onSettled: r.onSettled,
  });
}
