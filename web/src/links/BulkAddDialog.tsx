import { useState } from "react";
import { useTranslation } from "react-i18next";
import { useBulk } from "../api/links";
import type { BulkResponse } from "../api/types";
import { Button, Dialog, useToast } from "../components";
import { errorText } from "../lib/errors";

// The non-empty lines of the text area, trimmed; each becomes one target.
export function bulkLines(text: string): string[] {
  return text
    .split("\n")
    .map((l) => l.trim())
    .filter((l) => l !== "");
}

export function useBulkResultToast() {
  const { t } = useTranslation();
  const { toast } = useToast();
  return (r: BulkResponse) =>
    toast(t("links.bulkResult", { ok: r.ok, failed: r.failed }), r.failed > 0 ? "error" : "success");
}

export function BulkAddDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  const { t } = useTranslation();
  const { toast } = useToast();
  const resultToast = useBulkResultToast();
  const [text, setText] = useState("");
  const lines = bulkLines(text);
  const add = useBulk({
    onSuccess: (r) => {
      resultToast(r);
      setText("");
      onClose();
    },
    onError: (e) => toast(errorText(t, e), "error"),
  });
  return (
    <Dialog
      open={open}
      title={t("links.bulkAdd")}
      onClose={onClose}
      footer={
        <>
          <Button onClick={onClose}>{t("common.cancel")}</Button>
          <Button
            variant="primary"
            disabled={lines.length === 0 || add.isPending}
            onClick={() => add.mutate({ create: lines.map((targetURL) => ({ targetURL })) })}
          >
            {t("links.bulkAddSubmit", { count: lines.length })}
          </Button>
        </>
      }
    >
      <label className="flex flex-col gap-2">
        <span className="text-slate-600">{t("links.bulkAddHelp")}</span>
        <textarea
          rows={8}
          className="rounded-md border border-slate-300 p-2 font-mono text-xs"
          placeholder={"https://example.com/first-page\nhttps://example.org/another/page"}
          value={text}
          onChange={(e) => setText(e.target.value)}
        />
      </label>
    </Dialog>
  );
}
