import { ArrowDown, ArrowUp, Copy, ExternalLink } from "lucide-react";
import { useTranslation } from "react-i18next";
import { Link as RouterLink } from "react-router-dom";
import type { Link } from "../api/types";
import { activeLanguage } from "../i18n";
import { ScrollBox } from "../components";
import { formatDateTime, shorten } from "../lib/format";
import { linkExpired, StatusBadge } from "./status";
import type { LinksView, SortKey } from "./useLinksView";

// One page of links as a table: a select box per row and for all shown rows, heads that
// sort, the code with a copy button, the target (opened in a new tab), the title, the status
// and the creation date. Stored texts stand in isolates of their own. On a phone each row is
// a block of three lines (index.css, zv-stack); the roles keep it a table for assistive
// technology, which would lose it once the cells are no longer laid out as one.
export function LinksTable({
  rows,
  view,
  selected,
  onSort,
  onToggle,
  onSelectAll,
  onCopy,
}: {
  rows: Link[];
  view: LinksView;
  selected: Set<string>;
  onSort: (col: SortKey) => void;
  onToggle: (code: string, on: boolean) => void;
  onSelectAll: (on: boolean) => void;
  onCopy: (shortUrl: string) => void;
}) {
  const { t } = useTranslation();
  const lang = activeLanguage();
  const allShown = rows.length > 0 && rows.every((l) => selected.has(l.code));

  function sortHead(col: SortKey, label: string) {
    const active = view.sort === col;
    const aria = active ? (view.order === "asc" ? "ascending" : "descending") : "none";
    return (
      <th role="columnheader" aria-sort={aria} className="whitespace-nowrap px-2 py-2 text-left">
        <button
          type="button"
          className="inline-flex min-h-6 items-center gap-1 font-semibold hover:underline"
          onClick={() => onSort(col)}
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

  return (
    <ScrollBox>
      <table role="table" className="zv-stack w-full text-sm">
        <thead role="rowgroup" className="border-b border-slate-200 bg-slate-50 text-slate-600">
          <tr role="row">
            <th role="columnheader" className="w-8 px-2 py-2">
              <input
                type="checkbox"
                className="h-4 w-4 align-middle"
                aria-label={t("common.selected", { count: selected.size })}
                checked={allShown}
                onChange={(e) => onSelectAll(e.target.checked)}
              />
            </th>
            {sortHead("code", t("links.code"))}
            <th role="columnheader" className="zv-plain px-2 py-2 text-left font-semibold">
              {t("links.target")}
            </th>
            <th role="columnheader" className="zv-plain px-2 py-2 text-left font-semibold">
              {t("links.titleField")}
            </th>
            {sortHead("expiresAt", t("links.expires"))}
            {sortHead("createTime", t("links.created"))}
          </tr>
        </thead>
        <tbody role="rowgroup">
          {rows.map((l) => (
            <tr
              role="row"
              key={l.code}
              data-code={l.code}
              className={`border-b border-slate-100 last:border-0 ${linkExpired(l) ? "text-slate-500" : ""}`}
            >
              <td role="cell" className="px-2 py-1.5">
                <input
                  type="checkbox"
                  className="h-4 w-4 align-middle"
                  aria-label={l.code}
                  checked={selected.has(l.code)}
                  onChange={(e) => onToggle(l.code, e.target.checked)}
                />
              </td>
              <td role="cell" className="whitespace-nowrap px-2 py-1.5">
                <RouterLink
                  to={`/links/${encodeURIComponent(l.code)}`}
                  title={l.code}
                  className="inline-flex min-h-6 min-w-6 max-w-40 items-center align-middle font-mono text-blue-700 hover:underline"
                >
                  <span className="truncate">{l.code}</span>
                </RouterLink>
                <button
                  type="button"
                  title={l.shortURL}
                  aria-label={t("links.copyUrl")}
                  className="ml-1 inline-flex h-6 w-6 items-center justify-center rounded align-middle text-slate-500 hover:bg-slate-100 hover:text-slate-800"
                  onClick={() => onCopy(l.shortURL)}
                >
                  <Copy size={14} aria-hidden="true" />
                </button>
              </td>
              <td role="cell" className="px-2 py-1.5">
                <a
                  href={l.targetURL}
                  target="_blank"
                  rel="noopener noreferrer"
                  title={l.targetURL}
                  className="flex max-w-full items-center gap-1 hover:underline md:max-w-56 xl:max-w-60"
                >
                  <span className="truncate">
                    <bdi>{shorten(l.targetURL, 60)}</bdi>
                  </span>
                  <ExternalLink size={12} aria-hidden="true" className="shrink-0" />
                </a>
              </td>
              <td role="cell" className="px-2 py-1.5">
                <div className="truncate md:max-w-40 xl:max-w-48" title={l.title}>
                  <bdi>{l.title}</bdi>
                </div>
              </td>
              <td role="cell" className="whitespace-nowrap px-2 py-1.5">
                <StatusBadge link={l} withExpiry />
              </td>
              <td role="cell" className="whitespace-nowrap px-2 py-1.5">
                {formatDateTime(l.createTime, lang, { dateStyle: "medium" })}
              </td>
            </tr>
          ))}
        </tbody>
      </table>
    </ScrollBox>
  );
}
