import { useQuery } from "@tanstack/react-query";
import { useDeferredValue, useState } from "react";
import { useTranslation } from "react-i18next";
import { Link as RouterLink } from "react-router-dom";
import { linksQuery, useBulk } from "../api/links";
import type { Link } from "../api/types";
import { Button, ConfirmDialog, ErrorBanner, Pagination, Spinner, useToast } from "../components";
import { BulkAddDialog, useBulkResultToast } from "../links/BulkAddDialog";
import { LinksTable } from "../links/LinksTable";
import { PAGE_SIZE, useLinksView } from "../links/useLinksView";
import { useCopy } from "../links/useCopy";
import { errorText } from "../lib/errors";
import { PageHeader } from "./PageHeader";

// The links page: search, sort, pages, selection with bulk actions, bulk add.
export default function LinksPage() {
  const { t } = useTranslation();
  const { toast } = useToast();
  const copy = useCopy(toast);
  const resultToast = useBulkResultToast();
  const { view, typed, setTyped, listParams, sortBy, setPage } = useLinksView();
  const [selected, setSelected] = useState<Set<string>>(() => new Set());
  const [bulk, setBulk] = useState<"expire" | "delete" | null>(null);
  const [adding, setAdding] = useState(false);
  const list = useQuery(linksQuery(listParams));
  const runBulk = useBulk({
    onSuccess: (r) => {
      resultToast(r);
      setSelected(new Set());
    },
    onError: (e) => toast(errorText(t, e), "error"),
    onSettled: () => setBulk(null),
  });

  // An answer is drawn in the background, in pieces between which the page takes input; the
  // previous one (or the spinner) stays until it is ready.
  const data = useDeferredValue(list.data);
  const rows: Link[] = data?.links ?? [];
  const total = data?.total ?? 0;
  const pages = Math.max(1, Math.ceil(total / PAGE_SIZE));

  function toggle(code: string, on: boolean) {
    setSelected((s) => {
      const n = new Set(s);
      if (on) n.add(code);
      else n.delete(code);
      return n;
    });
  }

  let body;
  if (list.isError) body = <ErrorBanner message={errorText(t, list.error)} />;
  else if (data === undefined) body = <Spinner />;
  else if (rows.length === 0)
    body = <p className="text-sm text-slate-600">{view.q ? t("links.noMatches") : t("links.empty")}</p>;
  else
    body = (
      <>
        <LinksTable
          rows={rows}
          view={view}
          selected={selected}
          onSort={sortBy}
          onToggle={toggle}
          onSelectAll={(on) => setSelected(on ? new Set(rows.map((l) => l.code)) : new Set())}
          onCopy={(url) => void copy(url)}
        />
        <div className="mt-3 flex flex-wrap items-center justify-between gap-2 text-sm text-slate-600">
          <span>{t("common.total", { count: total })}</span>
          <Pagination page={view.page} pages={pages} onPage={setPage} />
        </div>
      </>
    );

  const codes = [...selected];
  return (
    <div className="flex flex-col gap-3">
      <PageHeader title={t("links.title")}>
        <Button onClick={() => setAdding(true)}>{t("links.bulkAdd")}</Button>
        <RouterLink
          to="/links/new"
          className="inline-flex items-center rounded-md bg-blue-600 px-3 py-1.5 text-sm font-medium text-white hover:bg-blue-700"
        >
          {t("links.new")}
        </RouterLink>
      </PageHeader>
      <input
        type="search"
        aria-label={t("common.search")}
        placeholder={t("links.searchPlaceholder")}
        value={typed}
        onChange={(e) => setTyped(e.target.value)}
        className="w-full max-w-md rounded-md border border-slate-300 px-2.5 py-1.5 text-sm shadow-sm focus:outline-none focus:ring-2 focus:ring-blue-500"
      />
      {selected.size > 0 && (
        <div className="flex flex-wrap items-center gap-2 rounded-md bg-blue-50 px-3 py-2 text-sm">
          <span>{t("common.selected", { count: selected.size })}</span>
          <Button size="sm" disabled={runBulk.isPending} onClick={() => setBulk("expire")}>
            {t("links.expire")}
          </Button>
          <Button size="sm" variant="danger" disabled={runBulk.isPending} onClick={() => setBulk("delete")}>
            {t("common.delete")}
          </Button>
          <Button
            size="sm"
            variant="ghost"
            disabled={runBulk.isPending}
            onClick={() => setSelected(new Set())}
          >
            {t("common.clearSelection")}
          </Button>
        </div>
      )}
      {body}
      <ConfirmDialog
        open={bulk !== null}
        title={bulk === "delete" ? t("common.delete") : t("links.expire")}
        message={
          bulk === "delete"
            ? t("links.bulkDeleteConfirm", { count: codes.length })
            : t("links.bulkExpireConfirm", { count: codes.length })
        }
        danger={bulk === "delete"}
        busy={runBulk.isPending}
        onClose={() => setBulk(null)}
        onConfirm={() => runBulk.mutate(bulk === "delete" ? { delete: codes } : { expire: codes })}
      />
      <BulkAddDialog open={adding} onClose={() => setAdding(false)} />
    </div>
  );
}
