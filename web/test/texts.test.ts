import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import en from "../src/i18n/en";
import sv from "../src/i18n/sv";

type Table = Record<string, Record<string, string>>;

function flat(t: Table): Map<string, string> {
  const out = new Map<string, string>();
  for (const [group, keys] of Object.entries(t)) {
    for (const [k, v] of Object.entries(keys)) out.set(`${group}.${k}`, v);
  }
  return out;
}

const placeholders = (s: string) => [...s.matchAll(/\{\{\s*(\w+)\s*\}\}/g)].map((m) => m[1]).sort();

// The form of a text for a count of one is a key of its own beside the text itself.
const SINGULAR = /_one$/;

// A quoted "group.key" in a source: a key that t() is given, or a field table's label.
const KEY_LITERAL = /["'`](\w+)\.(\w+)["'`]/g;
const groups = new Set(Object.keys(en));

function* sources(dir: string): Generator<string> {
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) {
      if (entry.name !== "i18n") yield* sources(path);
    } else if (/\.tsx?$/.test(entry.name)) yield readFileSync(path, "utf8");
  }
}

describe("text tables", () => {
  const E = flat(en as Table);
  const S = flat(sv as Table);

  it("hold the same keys, and a singular form only beside its text", () => {
    expect([...S.keys()].sort()).toEqual([...E.keys()].sort());
    // A singular form carries the same placeholders as its text.
    for (const key of [...E.keys()].filter((k) => SINGULAR.test(k))) {
      const base = key.replace(SINGULAR, "");
      expect(E.has(base), key).toBe(true);
      expect(placeholders(E.get(key)!), key).toEqual(placeholders(E.get(base)!));
    }
  });

  it("hold every key that the console's sources name", () => {
    const used = new Set<string>();
    for (const text of sources(fileURLToPath(new URL("../src", import.meta.url)))) {
      for (const m of text.matchAll(KEY_LITERAL)) if (groups.has(m[1])) used.add(`${m[1]}.${m[2]}`);
    }
    // A key given to t() and a label of the link field table: the scan finds both kinds.
    expect(used).toContain("links.targetUrl");
    expect(used).toContain("links.titleField");
    for (const key of used) expect(E.has(key), key).toBe(true);
  });

  it("use the same placeholders in both languages and no empty text", () => {
    for (const [key, text] of E) {
      expect(text, key).not.toBe("");
      expect(S.get(key), key).not.toBe("");
      expect(placeholders(S.get(key)!), key).toEqual(placeholders(text));
    }
  });

  it("carry the texts that behaviour depends on", () => {
    const want: [string, string, string][] = [
      ["errors.invalid_credentials", "Wrong username or password", "Fel användarnamn eller lösenord"],
      ["errors.http_error", "Network error", "Nätverksfel"],
      [
        "errors.csrf",
        "Request blocked (CSRF). Reload the page and try again.",
        "Begäran blockerad (CSRF). Ladda om sidan och försök igen.",
      ],
      ["common.pageOf", "Page {{page}} of {{pages}}", "Sida {{page}} av {{pages}}"],
      [
        "common.forbidden",
        "You do not have access to this page.",
        "Du har inte behörighet till den här sidan.",
      ],
      ["nav.signedInAs", "Signed in as {{name}}", "Inloggad som {{name}}"],
      ["app.name", "zelvani", "zelvani"],
    ];
    for (const [key, e, s] of want) {
      expect([E.get(key), S.get(key)], key).toEqual([e, s]);
    }
  });
});

describe("texts with a count", async () => {
  const i18next = (await import("i18next")).default;
  const i = i18next.createInstance();
  await i.init({ resources: { en: { translation: en }, sv: { translation: sv } }, lng: "en" });

  it.each([
    ["en", "links.bulkAddSubmit", "Create 1 link", "Create 2 links"],
    ["sv", "links.bulkAddSubmit", "Skapa 1 länk", "Skapa 2 länkar"],
    ["en", "links.bulkExpireConfirm", "Expire 1 link now?", "Expire 2 links now?"],
    ["sv", "links.bulkExpireConfirm", "Avsluta 1 länk nu?", "Avsluta 2 länkar nu?"],
    ["en", "links.bulkDeleteConfirm", "Delete 1 link permanently?", "Delete 2 links permanently?"],
    ["sv", "links.bulkDeleteConfirm", "Ta bort 1 länk för alltid?", "Ta bort 2 länkar för alltid?"],
    ["en", "common.selected", "1 selected", "2 selected"],
    ["sv", "common.selected", "1 vald", "2 valda"],
  ])("%s %s: the singular for one, the text itself for two and for none", (lng, key, one, two) => {
    const t = i.getFixedT(lng);
    expect(t(key, { count: 1 })).toBe(one);
    expect(t(key, { count: 2 })).toBe(two);
    expect(t(key, { count: 0 })).toBe(two.replace("2", "0"));
  });
});

describe("errorText", async () => {
  const i18next = (await import("i18next")).default;
  const { ApiError } = await import("../src/api/client");
  const { errorText } = await import("../src/lib/errors");
  const i = i18next.createInstance();
  await i.init({ resources: { en: { translation: en }, sv: { translation: sv } }, lng: "en" });

  it.each([
    [new ApiError(401, "invalid_credentials", "invalid credentials"), "Wrong username or password"],
    [new ApiError(502, "http_error", "Bad Gateway"), "Network error"],
    [new ApiError(504, "http_error", ""), "Network error"],
    [new ApiError(418, "teapot", "short and stout"), "short and stout"],
    [new TypeError("Failed to fetch"), "Network error"],
  ])("%o -> %s", (err, want) => {
    expect(errorText(i.t, err)).toBe(want);
  });
});
