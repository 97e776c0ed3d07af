import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { ArrowDown, ArrowUp, Copy, ExternalLink } from "lucide-react";
import { useCallback, useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { Link as RouterLink, useSearchParams } from "react-router-dom";
import { api } from "../api/client";
import { bulkChanged, qk, readRules } from "../api/queries";
import type { BulkResponse, Link, ListLinksResponse } from "../api/types";
import { Button, ConfirmDialog, ErrorBanner, Pagination, Spinner, useToast } from "../components";
import { activeLanguage } from "../i18n";
import { BulkAddDialog, useBulkResultToast } from "../links/BulkAddDialog";
import { linkExpired, StatusBadge } from "../links/status";
import { useCopy } from "../links/useCopy";
import { errorText } from "../lib/errors";
import { formatDateTime, shorten } from "../lib/format";
import { PageHeader } from "./PageHeader";

export const PAGE_SIZE = 25;
const SEARCH_PAUSE_MS = 300;

type SortKey = "code" | "expiresAt" | "createTime";

// The view's state as the URL holds it.
function readView(p: URLSearchParams) {
  const page = Math.max(1, Math.floor(Number(p.get("page") ?? "1")) || 1);
  return {
    q: p.get("q") ?? "",
    sort: p.get("sort") || "createTime",
    order: p.get("order") || "desc",
    page,
  };
}

// The order a click on a column's head asks for: ascending, or descending when the column is
// already sorted ascending.
export function nextSort(cur: { sort: string; order: string }, col: SortKey) {
  return { sort: col, order: cur.sort === col && cur.order === "asc" ? "desc" : "asc" };
}

// The links page: search, sort, pages, selection with bulk actions, bulk add.
export default function LinksPage() {
  const { t } = useTranslation();
  const lang = activeLanguage();
  const { toast } = useToast();
  const copy = useCopy(toast);
  const qc = useQueryClient();
  const resultToast = useBulkResultToast();
  const [params, setParams] = useSearchParams();
  const view = readView(params);
  const [typed, setTyped] = useState(view.q);
  const [selected, setSelected] = useState<Set<string>>(() => new Set());
  const [bulk, setBulk] = useState<"expire" | "delete" | null>(null);
  const [adding, setAdding] = useState(false);

  // Changes the URL's view parameters; any change but the page drops the page.
  const setView = useCallback(
    (change: Record<string, string | undefined>, replace = false) => {
      setParams(
        (prev) => {
          const next = new URLSearchParams(prev);
          for (const [k, v] of Object.entries(change)) {
            if (v === undefined || v === "") next.delete(k);
            else next.set(k, v);
          }
          if (!("page" in change)) next.delete("page");
          return next;
        },
        { replace },
      );
    },
    [setParams],
  );

  // The URL's q wins when it changes from elsewhere (the back button).
  const [shownQ, setShownQ] = useState(view.q);
  if (shownQ !== view.q) {
    setShownQ(view.q);
    setTyped(view.q);
  }
  useEffect(() => {
    if (typed === view.q) return;
    const id = setTimeout(() => setView({ q: typed }, true), SEARCH_PAUSE_MS);
    return () => clearTimeout(id);
  }, [typed, view.q, setView]);

  const listParams = {
    q: view.q || undefined,
    sort: view.sort,
    order: view.order,
    limit: PAGE_SIZE,
    offset: (view.page - 1) * PAGE_SIZE,
  };
  const list = useQuery({
    queryKey: qk.links(listParams),
    queryFn: () => api.get<ListLinksResponse>("/links", { query: listParams }),
    ...readRules.links,
  });

  const runBulk = useMutation({
    mutationFn: (b: { expire?: string[]; delete?: string[] }) =>
      api.post<BulkResponse>("/links:bulk", { body: b }),
    onSuccess: (r) => {
      resultToast(r);
      setSelected(new Set());
    },
    onError: (e) => toast(errorText(t, e), "error"),
    onSettled: () => {
      setBulk(null);
      void bulkChanged(qc);
    },
  });

  const rows: Link[] = list.data?.links ?? [];
  const total = list.data?.total ?? 0;
  const pages = Math.max(1, Math.ceil(total / PAGE_SIZE));
  const allShown = rows.length > 0 && rows.every((l) => selected.has(l.code));

  function toggle(code: string, on: boolean) {
    setSelected((s) => {
      const n = new Set(s);
      if (on) n.add(code);
      else n.delete(code);
      return n;
    });
  }

  function sortHead(col: SortKey, label: string) {
    const active = view.sort === col;
    const aria = active ? (view.order === "asc" ? "ascending" : "descending") : "none";
    return (
      <th aria-sort={aria} className="whitespace-nowrap px-2 py-2 text-left">
        <button
          type="button"
          className="inline-flex items-center gap-1 font-semibold hover:underline"
          onClick={() => setView(nextSort(view, col))}
        >
          {label}
          {active &&
            (view.order === "asc" ? (
              <ArrowUp size={14} aria-hidden="true" />
            ) : (
              <ArrowDown size={14} aria-hidden="true" />
            ))}
        </button>
      </th>
    );
  }

  let body;
  if (list.isPending) body = <Spinner />;
  else if (list.isError) body = <ErrorBanner message={errorText(t, list.error)} />;
  else if (rows.length === 0)
    body = <p className="text-sm text-slate-600">{view.q ? t("links.noMatches") : t("links.empty")}</p>;
  else
    body = (
      <>
        <div className="overflow-x-auto rounded-lg border border-slate-200 bg-white">
          <table className="w-full text-sm">
            <thead className="border-b border-slate-200 bg-slate-50 text-slate-600">
              <tr>
                <th className="w-8 px-2 py-2">
                  <input
                    type="checkbox"
                    aria-label={t("common.selected", { count: selected.size })}
                    checked={allShown}
                    onChange={(e) =>
                      setSelected(e.target.checked ? new Set(rows.map((l) => l.code)) : new Set())
                    }
                  />
                </th>
                {sortHead("code", t("links.code"))}
                <th className="px-2 py-2 text-left font-semibold">{t("links.target")}</th>
                <th className="px-2 py-2 text-left font-semibold">{t("links.titleField")}</th>
                {sortHead("expiresAt", t("links.expires"))}
                {sortHead("createTime", t("links.created"))}
              </tr>
            </thead>
            <tbody>
              {rows.map((l) => (
                <tr
                  key={l.code}
                  data-code={l.code}
                  className={`border-b border-slate-100 last:border-0 ${linkExpired(l) ? "text-slate-500" : ""}`}
                >
                  <td className="px-2 py-1.5">
                    <input
                      type="checkbox"
                      aria-label={l.code}
                      checked={selected.has(l.code)}
                      onChange={(e) => toggle(l.code, e.target.checked)}
                    />
                  </td>
                  <td className="whitespace-nowrap px-2 py-1.5">
                    <RouterLink
                      to={`/links/${encodeURIComponent(l.code)}`}
                      className="font-mono text-blue-700 hover:underline"
                    >
                      {l.code}
                    </RouterLink>
                    <button
                      type="button"
                      title={l.shortURL}
                      aria-label={t("links.copyUrl")}
                      className="ml-1 align-middle text-slate-400 hover:text-slate-700"
                      onClick={() => void copy(l.shortURL)}
                    >
                      <Copy size={13} aria-hidden="true" />
                    </button>
                  </td>
                  <td className="px-2 py-1.5">
                    <a
                      href={l.targetURL}
                      target="_blank"
                      rel="noopener noreferrer"
                      title={l.targetURL}
                      className="flex max-w-56 items-center gap-1 hover:underline md:max-w-xs"
                    >
                      <span className="truncate">
                        <bdi>{shorten(l.targetURL, 60)}</bdi>
                      </span>
                      <ExternalLink size={12} aria-hidden="true" className="shrink-0" />
                    </a>
                  </td>
                  <td className="px-2 py-1.5">
                    <div className="max-w-40 truncate md:max-w-64" title={l.title}>
                      <bdi>{l.title}</bdi>
                    </div>
                  </td>
                  <td className="whitespace-nowrap px-2 py-1.5">
                    <StatusBadge link={l} withExpiry />
                  </td>
                  <td className="whitespace-nowrap px-2 py-1.5">
                    {formatDateTime(l.createTime, lang, { dateStyle: "medium" })}
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
        <div className="mt-3 flex flex-wrap items-center justify-between gap-2 text-sm text-slate-600">
          <span>{t("common.total", { count: total })}</span>
          <Pagination page={view.page} pages={pages} onPage={(p) => setView({ page: String(p) })} />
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
