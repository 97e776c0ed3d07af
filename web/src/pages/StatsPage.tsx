import { useState } from "react";
import { useTranslation } from "react-i18next";
import { Link } from "react-router-dom";
import { ErrorBanner, Spinner } from "../components";
import { activeLanguage } from "../i18n";
import { errorText } from "../lib/errors";
import { formatNumber } from "../lib/format";
import { DEFAULT_WINDOW, fillDays } from "../stats/shared/series";
import { Timeline } from "../stats/shared/Timeline";
import { TopList } from "../stats/shared/TopList";
import { useGlobalStats } from "../stats/shared/useStats";
import { WindowPicker } from "../stats/shared/WindowPicker";
import { PageHeader } from "./PageHeader";

function Card({ label, value }: { label: string; value: string }) {
  return (
    <div className="rounded-lg border border-slate-200 bg-white p-4">
      <div className="text-2xl font-semibold tabular-nums">{value}</div>
      <div className="text-sm text-slate-600">{label}</div>
    </div>
  );
}

// The global statistics page; loaded on first use.
export default function StatsPage() {
  const { t } = useTranslation();
  const lang = activeLanguage();
  const [days, setDays] = useState(DEFAULT_WINDOW);
  const q = useGlobalStats(days);
  return (
    <div className="flex flex-col gap-4">
      <PageHeader title={t("stats.title")}>
        <WindowPicker value={days} onChange={setDays} />
      </PageHeader>
      {q.isPending ? (
        <Spinner />
      ) : q.isError ? (
        <ErrorBanner message={errorText(t, q.error)} />
      ) : (
        <>
          <div className="grid grid-cols-2 gap-4">
            <Card label={t("stats.links")} value={formatNumber(q.data.links, lang)} />
            <Card label={t("stats.clicks")} value={formatNumber(q.data.clicks, lang)} />
          </div>
          <section className="rounded-lg border border-slate-200 bg-white p-4">
            <h2 className="mb-2 text-sm font-semibold text-slate-700">{t("stats.timeline")}</h2>
            <Timeline points={fillDays(q.data.byDay, days)} />
          </section>
          <TopList
            title={t("stats.topLinks")}
            total={q.data.clicks}
            items={q.data.topLinks.map((k) => ({
              ...k,
              label: (
                <Link
                  to={`/links/${encodeURIComponent(k.key)}`}
                  className="font-mono text-blue-700 hover:underline"
                >
                  {k.key}
                </Link>
              ),
            }))}
          />
        </>
      )}
    </div>
  );
}
