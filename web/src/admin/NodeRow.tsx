import { RefreshCw } from "lucide-react";
import { useTranslation } from "react-i18next";
import type { NodeAction } from "../api/nodes";
import type { Node } from "../api/types";
import { Badge, Button } from "../components";
import { activeLanguage } from "../i18n";
import { formatDateTime } from "../lib/format";
import { shortHealth } from "./nodeBody";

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

// One node of the nodes table: name and cert CN, the switch, health, last seen and the
// actions, which on a phone stand under the name where the row starts.
export function NodeRow({
  node: n,
  busy,
  onAct,
  onEdit,
  onDelete,
}: {
  node: Node;
  busy: boolean;
  onAct: (a: NodeAction) => void;
  onEdit: () => void;
  onDelete: () => void;
}) {
  const { t } = useTranslation();
  const lang = activeLanguage();
  const actions = (
    <div className="flex flex-wrap gap-1">
      <Button size="sm" disabled={busy} onClick={() => onAct({ kind: "sync", name: n.name })}>
        <RefreshCw size={12} aria-hidden="true" />
        {t("nodes.sync")}
      </Button>
      <Button size="sm" disabled={busy} onClick={onEdit}>
        {t("common.edit")}
      </Button>
      <Button size="sm" variant="danger" disabled={busy} onClick={onDelete}>
        {t("common.delete")}
      </Button>
    </div>
  );
  return (
    <tr data-node={n.name} className="border-b border-slate-100 last:border-0">
      <td className="px-3 py-2">
        <div className="font-mono">{n.name}</div>
        {n.certCN && <div className="text-xs text-slate-600">CN {n.certCN}</div>}
        {/* On a phone the actions stand under the name, where the row starts. */}
        <div className="mt-1 md:hidden">{actions}</div>
      </td>
      <td className="px-3 py-2">
        <button
          type="button"
          disabled={busy}
          // Named after the state it switches to, not the badge it shows.
          data-node-switch=""
          aria-label={n.enabled ? t("nodes.disabled") : t("nodes.enabled")}
          onClick={() => onAct({ kind: "switch", name: n.name, enabled: !n.enabled })}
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
      <td className="px-3 py-2 max-md:hidden">{actions}</td>
    </tr>
  );
}
