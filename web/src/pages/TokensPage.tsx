import { useQuery } from "@tanstack/react-query";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { tokensQuery, useRevokeToken } from "../api/tokens";
import type { Token } from "../api/types";
import { TokenDialog } from "../admin/TokenDialog";
import { Badge, Button, ConfirmDialog, useToast } from "../components";
import { activeLanguage } from "../i18n";
import { errorText } from "../lib/errors";
import { formatDateTime } from "../lib/format";
import { ListBody } from "./ListBody";
import { PageHeader } from "./PageHeader";

// API tokens: list, create (plain text shown once), revoke.
export default function TokensPage() {
  const { t } = useTranslation();
  const lang = activeLanguage();
  const { toast } = useToast();
  const [creating, setCreating] = useState(false);
  const [revoking, setRevoking] = useState<Token | null>(null);
  const list = useQuery(tokensQuery());
  const revoke = useRevokeToken({
    onSuccess: () => toast(t("tokens.revokedToast"), "success"),
    onError: (e) => toast(errorText(t, e), "error"),
    onSettled: () => setRevoking(null),
  });

  const body = (
    <ListBody
      read={list}
      empty={t("tokens.empty")}
      heads={[
        t("tokens.name"),
        t("tokens.scopes"),
        t("tokens.created"),
        t("tokens.lastUsed"),
        t("common.actions"),
      ]}
      row={(tok) => (
        <tr
          key={tok.id}
          data-token={tok.name}
          className={`border-b border-slate-100 last:border-0 ${tok.revokedAt ? "text-slate-500" : ""}`}
        >
          <td className="px-3 py-2">
            <span className="mr-2">{tok.name}</span>
            {tok.revokedAt && <Badge tone="red">{t("tokens.revoked")}</Badge>}
          </td>
          <td className="px-3 py-2">
            <div className="flex flex-wrap gap-1">
              {tok.scopes.map((s) => (
                <Badge key={s} tone="blue">
                  {s}
                </Badge>
              ))}
            </div>
          </td>
          <td className="whitespace-nowrap px-3 py-2">
            {formatDateTime(tok.createTime, lang, { dateStyle: "medium" })}
          </td>
          <td className="whitespace-nowrap px-3 py-2">
            {tok.lastUsed ? formatDateTime(tok.lastUsed, lang) : t("common.never")}
          </td>
          <td className="px-3 py-2">
            {!tok.revokedAt && (
              <Button size="sm" variant="danger" onClick={() => setRevoking(tok)}>
                {t("tokens.revoke")}
              </Button>
            )}
          </td>
        </tr>
      )}
    />
  );

  return (
    <div className="flex flex-col gap-3">
      <PageHeader title={t("tokens.title")}>
        <Button variant="primary" onClick={() => setCreating(true)}>
          {t("tokens.new")}
        </Button>
      </PageHeader>
      {body}
      <TokenDialog open={creating} onClose={() => setCreating(false)} />
      <ConfirmDialog
        open={revoking !== null}
        title={t("tokens.revoke")}
        message={t("tokens.revokeConfirm", { name: revoking?.name ?? "" })}
        danger
        busy={revoke.isPending}
        onClose={() => setRevoking(null)}
        onConfirm={() => revoking && revoke.mutate(revoking.id)}
      />
    </div>
  );
}
