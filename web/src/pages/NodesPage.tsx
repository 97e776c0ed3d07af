import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { RefreshCw } from "lucide-react";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { NodeForm } from "../admin/NodeForm";
import { shortHealth } from "../admin/nodeBody";
import { api, ApiError } from "../api/client";
import { nodesChanged, qk, readRules } from "../api/queries";
import type {
  ListNodesResponse,
  Node,
  RegisterNodeRequest,
  SyncResponse,
  UpdateNodeRequest,
} from "../api/types";
import { Badge, Button, ConfirmDialog, Dialog, useToast } from "../components";
import { activeLanguage } from "../i18n";
import { errorText } from "../lib/errors";
import { formatDateTime } from "../lib/format";
import { ListBody } from "./ListBody";
import { PageHeader } from "./PageHeader";

type NodeAction =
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

function Health({ text }: { text?: string }) {
  const { t } = useTranslation();
  if (!text) return <span className="text-slate-500">{t("common.unknown")}</span>;
  if (text === "ok") return <span className="text-green-700">ok</span>;
  return (
    <span className="text-red-700" title={text}>
      {shortHealth(text)}
    </span>
  );
}

// Redirect nodes: list (read again every 30 s), register, edit, switch, sync, delete.
export default function NodesPage() {
  const { t } = useTranslation();
  const lang = activeLanguage();
  const { toast } = useToast();
  const qc = useQueryClient();
  const [registering, setRegistering] = useState(false);
  const [editing, setEditing] = useState<Node | null>(null);
  const [deleting, setDeleting] = useState<Node | null>(null);
  const list = useQuery({
    queryKey: qk.nodes,
    queryFn: () => api.get<ListNodesResponse>("/nodes").then((r) => r.nodes),
    ...readRules.nodes,
  });
  const action = useMutation({
    mutationFn: run,
    onSuccess: (res, a) => {
      void nodesChanged(qc);
      if (a.kind === "register") {
        toast(t("nodes.registeredToast"), "success");
        setRegistering(false);
      } else if (a.kind === "edit") {
        toast(t("nodes.savedToast"), "success");
        setEditing(null);
      } else if (a.kind === "delete") {
        toast(t("nodes.deletedToast"), "success");
      } else if (a.kind === "sync") {
        const s = res as SyncResponse;
        toast(
          t("nodes.syncDone", { nodes: s.pulledNodes, failed: s.pullFailed, rows: s.pulledRows }),
          s.pullFailed > 0 ? "error" : "success",
        );
      }
    },
    onError: (e, a) => {
      // A node that is gone leaves the list at once.
      if (e instanceof ApiError && e.status === 404) void nodesChanged(qc);
      // Form submissions show their failure in the form instead.
      if (a.kind !== "register" && a.kind !== "edit") toast(errorText(t, e), "error");
    },
    onSettled: (_r, _e, a) => {
      if (a.kind === "delete") setDeleting(null);
    },
  });
  const busy = action.isPending;

  const actions = (n: Node) => (
    <div className="flex flex-wrap gap-1">
      <Button size="sm" disabled={busy} onClick={() => action.mutate({ kind: "sync", name: n.name })}>
        <RefreshCw size={12} aria-hidden="true" />
        {t("nodes.sync")}
      </Button>
      <Button size="sm" disabled={busy} onClick={() => setEditing(n)}>
        {t("common.edit")}
      </Button>
      <Button size="sm" variant="danger" disabled={busy} onClick={() => setDeleting(n)}>
        {t("common.delete")}
      </Button>
    </div>
  );

  const body = (
    <ListBody
      read={list}
      empty={t("nodes.empty")}
      heads={[
        t("nodes.name"),
        t("nodes.enabled"),
        t("nodes.health"),
        t("nodes.lastSeen"),
        { label: t("common.actions"), className: "max-md:hidden" },
      ]}
      row={(n) => (
        <tr key={n.name} data-node={n.name} className="border-b border-slate-100 last:border-0">
          <td className="px-3 py-2">
            <div className="font-mono">{n.name}</div>
            {n.certCN && <div className="text-xs text-slate-600">CN {n.certCN}</div>}
            {/* On a phone the actions stand under the name, where the row starts. */}
            <div className="mt-1 md:hidden">{actions(n)}</div>
          </td>
          <td className="px-3 py-2">
            <button
              type="button"
              disabled={busy}
              // Named after the state it switches to, not the badge it shows.
              data-node-switch=""
              aria-label={n.enabled ? t("nodes.disabled") : t("nodes.enabled")}
              onClick={() => action.mutate({ kind: "switch", name: n.name, enabled: !n.enabled })}
            >
              <Badge tone={n.enabled ? "green" : "neutral"}>
                {n.enabled ? t("nodes.enabled") : t("nodes.disabled")}
              </Badge>
            </button>
          </td>
          <td className="px-3 py-2">
            <Health text={n.health} />
          </td>
          <td className="whitespace-nowrap px-3 py-2">
            {n.lastSeen ? formatDateTime(n.lastSeen, lang) : t("common.never")}
          </td>
          <td className="px-3 py-2 max-md:hidden">{actions(n)}</td>
        </tr>
      )}
    />
  );

  return (
    <div className="flex flex-col gap-3">
      <PageHeader title={t("nodes.title")}>
        <Button variant="primary" onClick={() => setRegistering(true)}>
          {t("nodes.register")}
        </Button>
      </PageHeader>
      {body}
      <Dialog open={registering} title={t("nodes.register")} onClose={() => setRegistering(false)}>
        {registering && (
          <NodeForm
            mode="create"
            busy={busy}
            onCancel={() => setRegistering(false)}
            onSubmit={(b) => action.mutateAsync({ kind: "register", body: b })}
          />
        )}
      </Dialog>
      <Dialog open={editing !== null} title={editing?.name ?? ""} onClose={() => setEditing(null)}>
        {editing && (
          <NodeForm
            key={editing.name}
            mode="edit"
            node={editing}
            busy={busy}
            onCancel={() => setEditing(null)}
            onSubmit={(b) => action.mutateAsync({ kind: "edit", name: editing.name, body: b })}
          />
        )}
      </Dialog>
      <ConfirmDialog
        open={deleting !== null}
        title={t("common.delete")}
        message={t("nodes.deleteConfirm", { name: deleting?.name ?? "" })}
        danger
        busy={busy}
        onClose={() => setDeleting(null)}
        onConfirm={() => deleting && action.mutate({ kind: "delete", name: deleting.name })}
      />
    </div>
  );
}
