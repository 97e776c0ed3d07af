import { lazy, Suspense, useDeferredValue, useState } from "react";
import { useTranslation } from "react-i18next";
import type { Tracking } from "../api/types";
import { ErrorBanner, Spinner } from "../components";
import { activeLanguage } from "../lib/language";
import { errorText } from "../lib/errors";
import { formatDateTime, formatNumber } from "../lib/format";
import { countryName } from "./shared/countries";
import { DEFAULT_WINDOW, fillDays } from "./shared/series";
import { Timeline } from "./shared/Timeline";
import { TopList } from "./shared/TopList";
import { useLinkStats } from "./shared/useStats";
import { WindowPicker } from "./shared/WindowPicker";

// The map and its outlines come in a chunk of their own, after the panel's figures and
// lists: the panel answers its window picker while the map is still on its way.
const CountryMap = lazy(() => import("./map/CountryMap"));

// The statistics of one link on its detail page; loaded on first use. The breakdowns follow
// the link's current tracking level, not the data.
export default function LinkStatsPanel({ code, tracking }: { code: string; tracking: Tracking }) {
  const { t } = useTranslation();
  const lang = activeLanguage();
  const [days, setDays] = useState(DEFAULT_WINDOW);
  const q = useLinkStats(code, days);
  // An answer is drawn in the background, in pieces between which the page takes input
  // (the window picker among it); until then the previous answer, or the spinner, stays.
  const s = useDeferredValue(q.data);
  if (q.isError) return <ErrorBanner message={errorText(t, q.error)} />;
  if (s === undefined) return <Spinner />;
  return (
    <div className="flex flex-col gap-4">
      <div className="flex flex-wrap items-end justify-between gap-2">
        <div>
          <span className="text-3xl font-semibold tabular-nums">{formatNumber(s.clicks, lang)}</span>{" "}
          <span className="text-sm text-slate-600">{t("stats.clicks")}</span>
          {s.updatedAt && (
            <div className="text-xs text-slate-600">
              {t("stats.updatedAt", { when: formatDateTime(s.updatedAt, lang) })}
            </div>
          )}
        </div>
        <WindowPicker value={days} onChange={setDays} />
      </div>
      <Timeline points={fillDays(s.byDay, days)} />
      {tracking === "full" ? (
        <div className="grid grid-cols-1 gap-4 md:grid-cols-2">
          <TopList title={t("stats.topReferrers")} items={s.byReferrer} />
          <TopList
            title={t("stats.topCountries")}
            items={s.byCountry.map((k) => ({ ...k, label: countryName(k.key, lang) }))}
          />
          <div className="md:col-span-2">
            <Suspense fallback={<MapPlaceholder />}>
              <CountryMap byCountry={s.byCountry} />
            </Suspense>
          </div>
        </div>
      ) : (
        <p className="text-sm text-slate-600">{t("stats.needsFull")}</p>
      )}
    </div>
  );
}

// The map's box, as high as the map, while the map's chunk loads.
function MapPlaceholder() {
  return (
    <div className="flex h-80 w-full items-center justify-center rounded-lg border border-slate-200 bg-slate-50">
      <Spinner />
    </div>
  );
}
