import {
  keepPreviousData,
  queryOptions,
  useMutation,
  useQueryClient,
  type QueryClient,
} from "@tanstack/react-query";
import { api } from "./client";
import type { Reactions } from "./mutation";
import { statsKeys } from "./stats";
import type {
  BulkRequest,
  BulkResponse,
  CreateLinkRequest,
  Link,
  ListLinksResponse,
  UpdateLinkRequest,
} from "./types";

// The parameters of one page of the link list.
export interface LinkListParams {
  q?: string;
  sort: string;
  order: string;
  limit: number;
  offset: number;
}

export const linkKeys = {
  lists: ["links"] as const,
  list: (params: LinkListParams) => ["links", params] as const,
  one: (code: string) => ["link", code] as const,
};

// A page of the list; the previous page stays shown while the next one loads.
export const linksQuery = (params: LinkListParams) =>
  queryOptions({
    queryKey: linkKeys.list(params),
    queryFn: () => api.get<ListLinksResponse>("/links", { query: { ...params } }),
    placeholderData: keepPreviousData,
  });

export const linkQuery = (code: string) =>
  queryOptions({
    queryKey: linkKeys.one(code),
    queryFn: () => api.get<Link>("/links/{code}", { path: { code } }),
    enabled: code !== "",
  });

// After a created, edited, expired or deleted link.
function linkChanged(qc: QueryClient, code: string): Promise<void> {
  return Promise.all([
    qc.invalidateQueries({ queryKey: linkKeys.lists }),
    qc.invalidateQueries({ queryKey: statsKeys.all }),
    qc.invalidateQueries({ queryKey: linkKeys.one(code) }),
    qc.invalidateQueries({ queryKey: statsKeys.ofLink(code) }),
  ]).then(() => undefined);
}

// After a bulk request.
function bulkChanged(qc: QueryClient): Promise<void> {
  return Promise.all([
    qc.invalidateQueries({ queryKey: linkKeys.lists }),
    qc.invalidateQueries({ queryKey: statsKeys.all }),
  ]).then(() => undefined);
}

export function useCreateLink(r: Reactions<Link, CreateLinkRequest> = {}) {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: (body: CreateLinkRequest) => api.post<Link>("/links", { body }),
    onSuccess: (link, body) => {
      void linkChanged(qc, link.code);
      r.onSuccess?.(link, body);
    },
    onError: r.onError,
    onSettled: r.onSettled,
  });
}

export function useUpdateLink(code: string, r: Reactions<Link, UpdateLinkRequest> = {}) {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: (body: UpdateLinkRequest) => api.patch<Link>("/links/{code}", { path: { code }, body }),
    onSuccess: (link, body) => {
      void linkChanged(qc, code);
      r.onSuccess?.(link, body);
    },
    onError: r.onError,
    onSettled: r.onSettled,
  });
}

// An expire marks the link's reads stale whatever the answer: a failure may come from a
// link that changed meanwhile.
export function useExpireLink(code: string, r: Reactions<Link, void> = {}) {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: () => api.post<Link>("/links/{code}/expire", { path: { code } }),
    onSuccess: r.onSuccess,
    onError: r.onError,
    onSettled: (link, error, v) => {
      r.onSettled?.(link, error, v);
      void linkChanged(qc, code);
    },
  });
}

// A deleted link's own reads are dropped rather than read again.
export function useDeleteLink(code: string, r: Reactions<void, void> = {}) {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: () => api.del<void>("/links/{code}", { path: { code } }),
    onSuccess: (d, v) => {
      qc.removeQueries({ queryKey: linkKeys.one(code) });
      qc.removeQueries({ queryKey: statsKeys.ofLink(code) });
      void bulkChanged(qc);
      r.onSuccess?.(d, v);
    },
    onError: r.onError,
    onSettled: r.onSettled,
  });
}

// Bulk create, expire or delete; the lists are read again whatever the answer.
export function useBulk(r: Reactions<BulkResponse, BulkRequest> = {}) {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: (body: BulkRequest) => api.post<BulkResponse>("/links:bulk", { body }),
    onSuccess: r.onSuccess,
    onError: r.onError,
    onSettled: (d, e, v) => {
      r.onSettled?.(d, e, v);
      void bulkChanged(qc);
    },
  });
}
