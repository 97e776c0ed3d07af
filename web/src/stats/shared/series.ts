import type { DayCount } from "../../api/types";

export const WINDOWS = [7, 30, 90, 365] as const;
export const DEFAULT_WINDOW = 30;

export interface DayPoint {
  day: string;
  count: number;
}

const pad = (n: number) => String(n).padStart(2, "0");

function utcDay(ms: number): string {
  const d = new Date(ms);
  return `${d.getUTCFullYear()}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())}`;
}

// Exactly `days` points, oldest first and ending today (UTC), each with the count the answer
// gives for that day or 0; days of the answer outside the window are dropped.
export function fillDays(byDay: DayCount[], days: number, now: Date = new Date()): DayPoint[] {
  const counts = new Map<string, number>();
  for (const d of byDay) counts.set(d.day, (counts.get(d.day) ?? 0) + d.count);
  const today = Date.UTC(now.getUTCFullYear(), now.getUTCMonth(), now.getUTCDate());
  const out: DayPoint[] = [];
  for (let i = days - 1; i >= 0; i--) {
    const day = utcDay(today - i * 86_400_000);
    out.push({ day, count: counts.get(day) ?? 0 });
  }
  return out;
}

export const ZERO_COLOUR = "#e2e8f0";
export const BLUES = ["#dbeafe", "#93c5fd", "#3b82f6", "#1d4ed8", "#1e3a8a"] as const;

// The fill of a count on a scale up to `maximum`: grey for none, then five blues, each
// covering a fifth of the maximum.
export function colourFor(count: number, maximum: number): string {
  if (count <= 0 || maximum <= 0) return ZERO_COLOUR;
  const i = Math.min(4, Math.ceil((count / maximum) * 5) - 1);
  return BLUES[Math.max(0, i)];
}
