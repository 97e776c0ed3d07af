import { useId } from "react";
import { useTranslation } from "react-i18next";
import { Area, AreaChart, CartesianGrid, ResponsiveContainer, Tooltip, XAxis, YAxis } from "recharts";
import { activeLanguage } from "../../lib/language";
import { formatDay, formatNumber } from "../../lib/format";
import type { DayPoint } from "./series";

const LINE = "#2563eb";

// Clicks per day as an area chart, or a note when the window has none.
export function Timeline({ points }: { points: DayPoint[] }) {
  const { t } = useTranslation();
  const lang = activeLanguage();
  const gradient = `tl-${useId().replace(/:/g, "")}`;
  if (points.every((p) => p.count === 0)) {
    return <p className="text-sm text-slate-600">{t("stats.noData")}</p>;
  }
  return (
    <div role="img" aria-label={t("stats.timeline")} className="h-64 w-full">
      <ResponsiveContainer width="100%" height="100%">
        <AreaChart data={points} margin={{ top: 8, right: 8, bottom: 0, left: 0 }}>
          <defs>
            <linearGradient id={gradient} x1="0" y1="0" x2="0" y2="1">
              <stop offset="5%" stopColor={LINE} stopOpacity={0.5} />
              <stop offset="95%" stopColor={LINE} stopOpacity={0.05} />
            </linearGradient>
          </defs>
          <CartesianGrid strokeDasharray="3 3" stroke="#e2e8f0" />
          <XAxis
            dataKey="day"
            tickFormatter={(d: string) => formatDay(d, lang)}
            minTickGap={24}
            tick={{ fontSize: 11 }}
          />
          <YAxis
            allowDecimals={false}
            width={40}
            tick={{ fontSize: 11 }}
            tickFormatter={(n: number) => formatNumber(n, lang)}
          />
          <Tooltip
            labelFormatter={(d) => formatDay(String(d), lang)}
            formatter={(v) => [formatNumber(Number(v), lang), t("stats.clicks")]}
          />
          <Area
            type="monotone"
            dataKey="count"
            stroke={LINE}
            strokeWidth={2}
            fill={`url(#${gradient})`}
            isAnimationActive={false}
          />
        </AreaChart>
      </ResponsiveContainer>
    </div>
  );
}
