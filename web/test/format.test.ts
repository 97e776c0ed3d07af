import { describe, expect, it } from "vitest";

// Local times below are Stockholm's; set before any date is made.
process.env.TZ = "Europe/Stockholm";

const { formatDateTime, formatDay, formatNumber, fromLocalInput, isExpired, shorten, toLocalInput } =
  await import("../src/lib/format");

describe("formatDateTime", () => {
  it("gives empty for none and the text itself when it is no instant", () => {
    expect(formatDateTime(undefined, "en")).toBe("");
    expect(formatDateTime("", "en")).toBe("");
    expect(formatDateTime("yesterday", "en")).toBe("yesterday");
  });
  it("formats in the language, in the browser's time zone", () => {
    const en = formatDateTime("2026-03-01T12:05:00Z", "en");
    const sv = formatDateTime("2026-03-01T12:05:00Z", "sv");
    expect(en).toMatch(/Mar 1, 2026/);
    expect(en).toMatch(/1:05/);
    expect(sv).toMatch(/1 mars 2026/);
    expect(sv).toMatch(/13:05/);
  });
});

describe("formatDay", () => {
  it("shows the same calendar day in every time zone", () => {
    for (const tz of ["Pacific/Kiritimati", "Pacific/Pago_Pago", "Europe/Stockholm"]) {
      process.env.TZ = tz;
      expect(formatDay("2026-03-01", "en")).toBe("Mar 1");
      expect(formatDay("2026-12-31", "sv")).toBe("31 dec.");
    }
    process.env.TZ = "Europe/Stockholm";
  });
});

describe("formatNumber", () => {
  it("groups digits the language's way", () => {
    expect(formatNumber(1234567, "en")).toBe("1,234,567");
    expect(formatNumber(1234567, "sv")).toBe("1\u00a0234\u00a0567");
  });
});

describe("local date-time fields", () => {
  const cases: [string | undefined, string][] = [
    ["2026-03-01T12:05:30Z", "2026-03-01T13:05"],
    ["2026-07-01T00:00:00.000Z", "2026-07-01T02:00"],
    [undefined, ""],
    ["", ""],
    ["not a time", ""],
  ];
  it.each(cases)("toLocalInput(%s) = %s", (text, want) => {
    expect(toLocalInput(text)).toBe(want);
  });

  const back: [string, string | undefined][] = [
    ["2026-03-01T13:05", "2026-03-01T12:05:00.000Z"],
    ["2026-07-01T02:00", "2026-07-01T00:00:00.000Z"],
    ["", undefined],
    ["2026-02-31T10:00", undefined],
    ["garbage", undefined],
  ];
  it.each(back)("fromLocalInput(%s) = %s", (value, want) => {
    expect(fromLocalInput(value)).toBe(want);
  });
});

describe("isExpired", () => {
  const now = Date.parse("2026-03-01T12:00:00Z");
  it.each([
    [{ expiresAt: "2026-03-01T11:59:00Z" }, true],
    [{ expiresAt: "2026-03-01T12:00:00Z" }, true],
    [{ expiresAt: "2026-03-01T12:01:00Z" }, false],
    [{}, false],
    [{ expiresAt: "" }, false],
  ])("%o -> %s", (link, want) => {
    expect(isExpired(link, now)).toBe(want);
  });
});

describe("shorten", () => {
  it("cuts a text longer than n to n-1 units and an ellipsis", () => {
    const t61 = "https://example.com/" + "a".repeat(41);
    expect(t61).toHaveLength(61);
    expect(shorten(t61)).toBe(t61.slice(0, 59) + "…");
    expect(shorten(t61)).toHaveLength(60);
    expect(shorten(t61.slice(0, 60))).toBe(t61.slice(0, 60));
    expect(shorten("abcdef", 5)).toBe("abcd…");
    expect(shorten("", 5)).toBe("");
  });
});
