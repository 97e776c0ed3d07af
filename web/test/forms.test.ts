import { describe, expect, it } from "vitest";
import { editBody, registerBody, shortHealth, validNodeName } from "../src/admin/nodeBody";
import type { Link } from "../src/api/types";
import { toLocalInput } from "../src/lib/format";
import { TEXT_FIELDS } from "../src/links/fields";
import { checkLink, createBody, initialValues, updateBody, type LinkFormValues } from "../src/links/linkBody";
import { bulkLines } from "../src/links/BulkAddDialog";

const link: Link = {
  code: "abc",
  shortURL: "https://s.example/abc",
  targetURL: "https://example.com/x",
  title: "Old title",
  // Seconds that the minute-precision field cannot hold.
  expiresAt: "2030-05-01T10:20:45Z",
  expired: false,
  fallbackURL: "https://example.com/gone",
  tracking: "counter",
  domain: "s.example",
  createTime: "2026-01-01T00:00:00Z",
  updateTime: "2026-01-01T00:00:00Z",
};
const bare: Link = { ...link, title: undefined, expiresAt: undefined, fallbackURL: undefined };

const form = (over: Partial<LinkFormValues>, base?: Link): LinkFormValues => ({
  ...initialValues(base),
  ...over,
});

describe("link form checks", () => {
  it.each([
    [{ targetURL: " https://example.com " }, "create", {}],
    [{ targetURL: "HTTP://EXAMPLE.COM/a" }, "create", {}],
    [{ targetURL: "ftp://example.com" }, "create", { targetURL: "links.targetInvalid" }],
    [{ targetURL: "https://exa mple.com" }, "create", { targetURL: "links.targetInvalid" }],
    [{ targetURL: "https://" }, "create", { targetURL: "links.targetInvalid" }],
    [{ targetURL: "https://a", fallbackURL: "nope" }, "create", { fallbackURL: "links.targetInvalid" }],
    [{ targetURL: "https://a", code: "a b" }, "create", { code: "links.customCodeInvalid" }],
    [{ targetURL: "https://a", code: "x".repeat(65) }, "create", { code: "links.customCodeInvalid" }],
    [{ targetURL: "https://a", code: "Ab_-9" }, "create", {}],
    [{ targetURL: "https://a", code: "a b" }, "edit", {}],
  ] as const)("%j in %s mode gives %j", (over, mode, errors) => {
    expect(checkLink(form(over), mode)).toEqual(errors);
  });
});

// A body is compared as the text sent, so its keys' order counts too.
describe("link form bodies", () => {
  it.each<[string, Partial<LinkFormValues>, Record<string, unknown>]>([
    [
      "only a target",
      { targetURL: " https://a.example " },
      { targetURL: "https://a.example", tracking: "full" },
    ],
    [
      "every field, trimmed",
      {
        targetURL: "https://a",
        code: "c1",
        title: "  T  ",
        fallbackURL: " https://f ",
        tracking: "none",
        ref: " r1 ",
        source: " cli ",
        expiresAt: "2030-01-02T03:04",
      },
      {
        targetURL: "https://a",
        tracking: "none",
        code: "c1",
        title: "T",
        expiresAt: new Date(2030, 0, 2, 3, 4).toISOString(),
        fallbackURL: "https://f",
        ref: "r1",
        source: "cli",
      },
    ],
    [
      "blank optional fields are left out",
      { targetURL: "https://a", title: "  ", ref: " ", source: "" },
      { targetURL: "https://a", tracking: "full" },
    ],
  ])("create: %s", (_name, over, body) => {
    expect(JSON.stringify(createBody(form(over)))).toBe(JSON.stringify(body));
  });

  it.each<[string, Link, Partial<LinkFormValues>, Record<string, unknown>]>([
    [
      "an unrelated change keeps the expiry that had seconds",
      link,
      { title: "New title" },
      { targetURL: link.targetURL, tracking: "counter", title: "New title", fallbackURL: link.fallbackURL },
    ],
    [
      "emptied title and fallback are cleared",
      link,
      { title: " ", fallbackURL: "" },
      { targetURL: link.targetURL, tracking: "counter", title: "", fallbackURL: "" },
    ],
    [
      "empty title and fallback of a link without them are left out",
      bare,
      {},
      { targetURL: link.targetURL, tracking: "counter" },
    ],
    [
      "a changed expiry is sent",
      link,
      { expiresAt: "2031-02-03T04:05" },
      {
        targetURL: link.targetURL,
        tracking: "counter",
        title: "Old title",
        expiresAt: new Date(2031, 1, 3, 4, 5).toISOString(),
        fallbackURL: link.fallbackURL,
      },
    ],
    [
      "the clear box sends clearExpiresAt and no expiry",
      link,
      { clearExpiry: true, expiresAt: "2031-02-03T04:05" },
      {
        targetURL: link.targetURL,
        tracking: "counter",
        title: "Old title",
        clearExpiresAt: true,
        fallbackURL: link.fallbackURL,
      },
    ],
    [
      "a new expiry on a link without one",
      bare,
      { expiresAt: "2031-02-03T04:05" },
      { targetURL: link.targetURL, tracking: "counter", expiresAt: new Date(2031, 1, 3, 4, 5).toISOString() },
    ],
  ])("edit: %s", (_name, base, over, body) => {
    expect(JSON.stringify(updateBody(form(over, base), base))).toBe(JSON.stringify(body));
  });

  // A row of the field table is all a plain text needs: these hold for every row.
  it.each(TEXT_FIELDS.map((f) => [f.key, f] as const))("the text %s", (key, f) => {
    const had: Link = { ...bare, [key]: "old" };
    expect(createBody(form({ targetURL: "https://a", [key]: " x " }))[key]).toBe("x");
    expect(createBody(form({ targetURL: "https://a", [key]: "  " }))).not.toHaveProperty(key);
    expect(initialValues(had)[key]).toBe(f.edit ? "old" : "");
    const edit = (value: string, base: Link) => updateBody(form({ [key]: value }, base), base);
    if (f.edit) {
      expect(edit(" x ", bare)).toHaveProperty(key, "x");
      expect(edit(" ", had)).toHaveProperty(key, "");
      expect(edit(" ", bare)).not.toHaveProperty(key);
    } else {
      expect(edit("x", had)).not.toHaveProperty(key);
    }
  });

  it("fills the edit form from the link", () => {
    expect(initialValues(link)).toMatchObject({
      targetURL: link.targetURL,
      title: "Old title",
      expiresAt: toLocalInput(link.expiresAt),
      fallbackURL: link.fallbackURL,
      tracking: "counter",
    });
    expect(initialValues().tracking).toBe("full");
  });

  it("cuts bulk-add text into trimmed non-empty lines", () => {
    expect(bulkLines(" https://a \n\n   \nhttps://b\r\n")).toEqual(["https://a", "https://b"]);
  });
});

describe("node form", () => {
  it.each([
    ["edge-1.a2", true],
    ["Edge-1", false],
    ["-edge", false],
    ["a", true],
    ["a".repeat(63), true],
    ["a".repeat(64), false],
    ["", false],
    ["edge_1", false],
  ])("name %s passes the check: %s", (name, ok) => {
    expect(validNodeName(name)).toBe(ok);
  });

  it("builds register and edit bodies", () => {
    expect(registerBody({ name: "edge-1", dsn: " postgres://h/db ", certCN: "  ", enabled: true })).toEqual({
      name: "edge-1",
      dsn: "postgres://h/db",
      enabled: true,
    });
    expect(registerBody({ name: "e", dsn: "x", certCN: " cn ", enabled: false })).toEqual({
      name: "e",
      dsn: "x",
      certCN: "cn",
      enabled: false,
    });
    // A blank DSN keeps the stored one; an empty CN clears it.
    expect(editBody({ name: "", dsn: "  ", certCN: "", enabled: true })).toEqual({
      certCN: "",
      enabled: true,
    });
    expect(editBody({ name: "", dsn: " d ", certCN: "c", enabled: false })).toEqual({
      dsn: "d",
      certCN: "c",
      enabled: false,
    });
  });

  it("shortens health texts past 60 characters", () => {
    expect(shortHealth("x".repeat(61))).toBe("x".repeat(60) + "…");
    expect(shortHealth("x".repeat(60))).toBe("x".repeat(60));
  });
});
