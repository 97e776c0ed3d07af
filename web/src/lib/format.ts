// Formatting rules shared by every page; `lang` is the active language ("en" or "sv").

const pad = (n: number) => String(n).padStart(2, "0");

// Making a formatter costs far more than using one (a page of links formats two dates a
// row), so each language and style has one, made when first asked for.
const formatters = new Map<string, Intl.DateTimeFormat | Intl.NumberFormat>();
function formatter<T extends Intl.DateTimeFormat | Intl.NumberFormat>(
  kind: "date" | "number",
  lang: string,
  options: object,
  make: () => T,
): T {
  const key = `${kind}|${lang}|${JSON.stringify(options)}`;
  let f = formatters.get(key);
  if (!f) formatters.set(key, (f = make()));
  return f as T;
}
const dateFormat = (lang: string, options: Intl.DateTimeFormatOptions) =>
  formatter("date", lang, options, () => new Intl.DateTimeFormat(lang, options));

// Makes the date formatter of the links page's rows for `lang` ahead of time. The first
// formatter of a page load costs most (the browser loads its locale data then), which is
// better spent while the page waits for its first answers than inside drawing them.
export function prepareFormats(lang: string): void {
  dateFormat(lang, { dateStyle: "medium" });
}

function parseInstant(text: string | null | undefined): Date | undefined {
  if (!text) return undefined;
  const d = new Date(text);
  return Number.isNaN(d.getTime()) ? undefined : d;
}

export function formatDateTime(
  text: string | null | undefined,
  lang: string,
  style: Intl.DateTimeFormatOptions = { dateStyle: "medium", timeStyle: "short" },
): string {
  if (!text) return "";
  const d = parseInstant(text);
  if (!d) return text;
  return dateFormat(lang, style).format(d);
}

// A calendar day ("2026-03-01") as short month and day, the same in every time zone.
export function formatDay(day: string, lang: string): string {
  const d = new Date(`${day}T12:00:00Z`);
  if (Number.isNaN(d.getTime())) return day;
  return dateFormat(lang, { month: "short", day: "numeric", timeZone: "UTC" }).format(d);
}

export function formatNumber(n: number, lang: string): string {
  const options = { useGrouping: true };
  return formatter("number", lang, options, () => new Intl.NumberFormat(lang, options)).format(n);
}

// The value of a local date-time field for an instant: "2026-03-01T14:05" in the browser's
// time zone; empty for none or an invalid instant.
export function toLocalInput(text: string | null | undefined): string {
  const d = parseInstant(text);
  if (!d) return "";
  return (
    `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}` +
    `T${pad(d.getHours())}:${pad(d.getMinutes())}`
  );
}

// The instant of a local date-time field's value in RFC 3339 UTC with milliseconds.
export function fromLocalInput(value: string | null | undefined): string | undefined {
  if (!value) return undefined;
  const m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})(?::(\d{2}))?$/.exec(value);
  if (!m) return undefined;
  const [y, mo, d, h, mi, s] = [m[1], m[2], m[3], m[4], m[5], m[6] ?? "0"].map(Number);
  const date = new Date(y, mo - 1, d, h, mi, s);
  // Rejects days like 02-31 that Date would roll over into the next month.
  if (date.getFullYear() !== y || date.getMonth() !== mo - 1 || date.getDate() !== d) {
    return undefined;
  }
  if (Number.isNaN(date.getTime())) return undefined;
  return date.toISOString();
}

export function isExpired(link: { expiresAt?: string | null }, now: number = Date.now()): boolean {
  const d = parseInstant(link.expiresAt ?? undefined);
  return d !== undefined && d.getTime() <= now;
}

// A text longer than n UTF-16 units: its first n-1 and "…".
export function shorten(text: string, n = 60): string {
  return text.length > n ? text.slice(0, n - 1) + "…" : text;
}
