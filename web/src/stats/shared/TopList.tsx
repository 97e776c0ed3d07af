import { useId, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { activeLanguage } from "../../lib/language";
import { formatNumber } from "../../lib/format";

export interface TopItem {
  key: string;
  count: number;
  label?: ReactNode;
}

// The whole percent of `count` in `total`, for totals above 0.
export function sharePercent(count: number, total: number): number | undefined {
  return total > 0 ? Math.round((count / total) * 100) : undefined;
}

// A ranked list in the order given, each entry with its count, its share of the total (the
// given one, else the entries' sum) and a bar relative to the largest entry.
export function TopList({ title, items, total }: { title: ReactNode; items: TopItem[]; total?: number }) {
  const { t } = useTranslation();
  const lang = activeLanguage();
  const headId = useId();
  const sum = total ?? items.reduce((s, i) => s + i.count, 0);
  const largest = Math.max(1, ...items.map((i) => i.count));
  return (
    <section aria-labelledby={headId} className="min-w-0 rounded-lg border border-slate-200 bg-white p-4">
      <h3 id={headId} className="mb-2 text-sm font-semibold text-slate-700">
        {title}
      </h3>
      {items.length === 0 ? (
        <p className="text-sm text-slate-600">{t("stats.noData")}</p>
      ) : (
        <ol className="flex flex-col gap-2 text-sm">
          {items.map((i, idx) => {
            const share = sharePercent(i.count, sum);
            return (
              <li key={`${idx}:${i.key}`}>
                <div className="flex items-baseline justify-between gap-2">
                  <span className="truncate" title={i.key}>
                    <bdi>{i.label ?? i.key}</bdi>
                  </span>
                  <span className="shrink-0 tabular-nums text-slate-700">
                    {formatNumber(i.count, lang)}
                    {share !== undefined && <span className="ml-1 text-slate-600">({share}%)</span>}
                  </span>
                </div>
                <div className="mt-1 h-1.5 rounded bg-slate-100">
                  <div
                    className="h-1.5 rounded bg-blue-500"
                    style={{ width: `${Math.max(2, (i.count / largest) * 100)}%` }}
                  />
                </div>
              </li>
            );
          })}
        </ol>
      )}
    </section>
  );
}
