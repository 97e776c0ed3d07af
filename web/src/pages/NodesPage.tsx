import { useQuery } from "@tanstack/react-query";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { NodeForm } from "../admin/NodeForm";
import { NodeRow } from "../admin/NodeRow";
import { nodesQuery, useNodeAction } from "../api/nodes";
import type { Node, SyncResponse } from "../api/types";
import { Button, ConfirmDialog, Dialog, useToast } from "../components";
import { errorText } from "../lib/errors";
import { ListBody } from "./ListBody";
import { PageHeader } from "./PageHeader";

// Redirect nodes: list (read again every 30 s), register, edit, switch, sync, delete.
export default function NodesPage() {
  const { t } = useTranslation();
  const { toast } = useToast();
  const [registering, setRegistering] = useState(false);
  const [editing, setEditing] = useState<Node | null>(null);
  const [deleting, setDeleting] = useState<Node | null>(null);
  const list = useQuery(nodesQuery());
  const action = useNodeAction({
    onSuccess: (res, a) => {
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
          t("nodes.syncDone", {
            count: s.pulledNodes,
            nodes: s.pulledNodes,
            failed: s.pullFailed,
            rows: s.pulledRows,
          }),
          s.pullFailed > 0 ? "error" : "success",
        );
      }
    },
    onError: (e, a) => {
      // Form submissions show their failure in the form instead.
      if (a.kind !== "register" && a.kind !== "edit") toast(errorText(t, e), "error");
    },
    onSettled: (_r, _e, a) => {
      if (a.kind === "delete") setDeleting(null);
    },
  });
  const busy = action.isPending;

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
        <NodeRow
          key={n.name}
          node={n}
          busy={busy}
          onAct={(a) => action.mutate(a)}
          onEdit={() => setEditing(n)}
          onDelete={() => setDeleting(n)}
        />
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
