import { queryOptions, useMutation, useQueryClient } from "@tanstack/react-query";
import { api, ApiError } from "./client";
import type { Reactions } from "./mutation";
import type { ListNodesResponse, Node, RegisterNodeRequest, SyncResponse, UpdateNodeRequest } from "./types";

export const nodeKeys = { all: ["nodes"] as const };

// Read again every 30 s while shown, so that health and last-seen times follow.
export const nodesQuery = () =>
  queryOptions({
    queryKey: nodeKeys.all,
    queryFn: () => api.get<ListNodesResponse>("/nodes").then((r) => r.nodes),
    refetchInterval: 30_000,
  });

export type NodeAction =
  | { kind: "register"; body: RegisterNodeRequest }
  | { kind: "edit"; name: string; body: UpdateNodeRequest }
  | { kind: "switch"; name: string; enabled: boolean }
  | { kind: "delete"; name: string }
  | { kind: "sync"; name: string };

function run(a: NodeAction): Promise<unknown> {
  switch (a.kind) {
    case "register":
      return api.post<Node>("/nodes", { body: a.body });
    case "edit":
      return api.patch<Node>("/nodes/{name}", { path: { name: a.name }, body: a.body });
    case "switch":
      return api.patch<Node>("/nodes/{name}", { path: { name: a.name }, body: { enabled: a.enabled } });
    case "delete":
      return api.del<void>("/nodes/{name}", { path: { name: a.name } });
    case "sync":
      return api.post<SyncResponse>("/nodes/{name}/sync", { path: { name: a.name } });
  }
}

// Any request about a node; the list is read again after each that succeeds, and after one
// that finds the node gone.
export function useNodeAction(r: Reactions<unknown, NodeAction> = {}) {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: run,
    onSuccess: (res, a) => {
      void qc.invalidateQueries({ queryKey: nodeKeys.all });
      r.onSuccess?.(res, a);
    },
    onError: (e, a) => {
      if (e instanceof ApiError && e.status === 404) void qc.invalidateQueries({ queryKey: nodeKeys.all });
      r.onError?.(e, a);
    },
    onSettled: r.onSettled,
  });
}
