import { ArrowDown, ArrowUp, Copy, ExternalLink } from "lucide-react";
import { useTranslation } from "react-i18next";
import { Link as RouterLink } from "react-router-dom";
import type { Link } from "../api/types";
import { activeLanguage } from "../i18n";
import { formatDateTime, shorten } from "../lib/format";
import { linkExpired, StatusBadge } from "./status";
import type { LinksView, SortKey } from "./useLinksView";

// One page of links as a table: a select box per row and for all shown rows, heads that
// sort, the code with a copy button, the target (opened in a new tab), the title, the status
// and the creation date. Stored texts stand in isolates of their own.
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
      <th aria-sort={aria} className="whitespace-nowrap px-2 py-2 text-left">
        <button
          type="button"
          className="inline-flex items-center gap-1 font-semibold hover:underline"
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
    <div className="overflow-x-auto rounded-lg border border-slate-200 bg-white">
      <table className="w-full text-sm">
        <thead className="border-b border-slate-200 bg-slate-50 text-slate-600">
          <tr>
            <th className="w-8 px-2 py-2">
              <input
                type="checkbox"
                aria-label={t("common.selected", { count: selected.size })}
                checked={allShown}
                onChange={(e) => onSelectAll(e.target.checked)}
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
                  onChange={(e) => onToggle(l.code, e.target.checked)}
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
                  onClick={() => onCopy(l.shortURL)}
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
  );
}
