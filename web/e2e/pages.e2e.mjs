// The console's link, statistics, token and node pages in a real browser against a real
// manager, with links and click rows seeded in its database: each page's main flow and its
// errors, the world map's colours, the QR file, English and Swedish; no security-policy
// violation and no console error; a screenshot of every page.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import {
  launchBrowser,
  scrollToStats,
  newContext,
  psql,
  signedInState,
  startManager,
  USERS,
} from "./harness.mjs";

const shots = process.env.ZV_BROWSER_ARTEFACTS || join(process.cwd(), "browser-artefacts");
mkdirSync(shots, { recursive: true });

const SECRET_DSN = "postgres://edge-user:Pw-d5n-s3cret@127.0.0.1:9/nodedb?sslmode=disable";

let manager;
let browser;
let session;
const problems = [];

const TODAY = "(date_trunc('day', now() AT TIME ZONE 'UTC') AT TIME ZONE 'UTC')";

before(async () => {
  manager = await startManager();
  browser = await launchBrowser();
  // One sign-in for the whole file: the session cookie is shared by every page's context, so
  // the sign-in limiter never counts more than one attempt.
  session = await signedInState(browser, manager.base, USERS.admin);
  // 30 links l00..l29, a minute apart, the newest last; "gone" expired an hour ago; "map1"
  // with full tracking and clicks from Sweden (as "se" and "SE"), the US and an unknown code;
  // "cnt1" with counter tracking and an old event row; "keep" with an expiry that has seconds.
  psql(
    manager.databaseUrl,
    `INSERT INTO links (create_time, update_time, code, target_url, title, tracking)
       SELECT now() - (30 - i) * interval '1 minute', now(), 'l' || lpad(i::text, 2, '0'),
              'https://example.com/page/' || i, 'Title ' || i, 'full'
       FROM generate_series(0, 29) AS i;
     INSERT INTO links (create_time, update_time, code, target_url, expires_at, tracking) VALUES
       (now() - interval '2 days', now(), 'gone', 'https://example.com/gone', now() - interval '1 hour', 'full'),
       (now() - interval '3 days', now(), 'map1', 'https://example.com/map', NULL, 'full'),
       (now() - interval '3 days', now(), 'cnt1', 'https://example.com/cnt', NULL, 'counter'),
       (now() - interval '3 days', now(), 'keep', 'https://example.com/keep', '2031-06-01 10:20:45+00', 'full');
     INSERT INTO click_aggs (code, day, node, source, country, referrer, count, updated_at) VALUES
       ('map1', ${TODAY}, 'n1', 'counter', '', '', 75, now()),
       ('map1', ${TODAY} - interval '2 days', 'n1', 'counter', '', '', 25, now()),
       ('map1', ${TODAY}, 'n1', 'event', 'se', 'news.example', 30, now()),
       ('map1', ${TODAY}, 'n1', 'event', 'SE', '', 20, now()),
       ('map1', ${TODAY}, 'n1', 'event', 'us', 'news.example', 10, now()),
       ('map1', ${TODAY}, 'n1', 'event', 'XX', '', 5, now()),
       ('cnt1', ${TODAY}, 'n1', 'counter', '', '', 300, now()),
       ('cnt1', ${TODAY}, 'n1', 'event', 'de', '', 4, now());`,
  );
});
after(async () => {
  await browser?.close();
  await manager?.stop();
});

// A signed-in administrator's page that records problems, API requests and answers.
async function adminPage(opts = {}) {
  const context = await newContext(browser, {
    viewport: { width: 1280, height: 900 },
    acceptDownloads: true,
    storageState: session,
    ...opts,
  });
  await context.addInitScript(() => {
    window.__violations = [];
    document.addEventListener("securitypolicyviolation", (e) =>
      window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`),
    );
  });
  const page = await context.newPage();
  const requests = [];
  const answers = [];
  page.on("console", (m) => {
    if (m.type() === "error") problems.push(`console: ${m.text()} at ${page.url()}`);
  });
  page.on("pageerror", (e) => problems.push(`page error: ${e.message} at ${page.url()}`));
  page.on("request", (r) => {
    if (r.url().includes("/api/"))
      requests.push({ method: r.method(), url: new URL(r.url()), body: r.postData() });
  });
  page.on("response", async (r) => {
    if (!r.url().includes("/api/")) return;
    try {
      answers.push(await r.text());
    } catch {
      // a redirect or an aborted load has no body
    }
  });
  await page.goto(manager.base + "/links");
  return { context, page, requests, answers };
}

async function finish(page, context, shot) {
  if (shot) await page.screenshot({ path: join(shots, `${shot}.png`), fullPage: true });
  assert.deepEqual(await page.evaluate(() => window.__violations), [], `policy violations at ${page.url()}`);
  await context.close();
}

const toast = (page, text) => page.locator("[data-tone]").filter({ hasText: text });
const rowCodes = (page) =>
  page.locator("tbody tr[data-code]").evaluateAll((rs) => rs.map((r) => r.dataset.code));
const listCalls = (requests) =>
  requests.filter((r) => r.method === "GET" && r.url.pathname === "/api/v1/links");

describe("link pages", () => {
  it("lists 25 links a page, sorts by column heads and searches after a pause without history steps", async () => {
    const { context, page, requests } = await adminPage();
    await page.locator("tbody tr").first().waitFor();
    const first = listCalls(requests).at(-1).url.searchParams;
    assert.deepEqual(Object.fromEntries(first), {
      sort: "createTime",
      order: "desc",
      limit: "25",
      offset: "0",
    });
    assert.equal((await rowCodes(page)).length, 25);
    assert.equal((await rowCodes(page))[0], "l29");
    await page.getByText("34 in total").waitFor();
    await page.getByText("Page 1 of 2").first().waitFor();
    // The expired link is greyed with the red badge; the one with an expiry has an amber one.
    await page.getByRole("button", { name: "Next" }).click();
    await page.waitForURL(/page=2/);
    const gone = page.locator('tr[data-code="gone"]');
    await gone.getByText("Expired").waitFor();
    assert.match(await gone.getAttribute("class"), /text-slate-500/);
    assert.equal(await page.locator('tr[data-code="keep"] [data-tone="amber"]').count(), 1);
    await page.screenshot({ path: join(shots, "links-page2.png"), fullPage: true });

    // Sorting drops the page: created ascending, then descending, then code ascending.
    const created = page.getByRole("columnheader", { name: "Created" });
    await created.getByRole("button").click();
    await page.waitForURL((u) => u.searchParams.get("order") === "asc" && !u.searchParams.has("page"));
    assert.equal(await created.getAttribute("aria-sort"), "ascending");
    await page.waitForFunction(
      () => document.querySelector("tbody tr")?.getAttribute("data-code") === "keep",
    );
    await created.getByRole("button").click();
    await page.waitForURL((u) => u.searchParams.get("order") === "desc");
    await page.getByRole("columnheader", { name: "Code" }).getByRole("button").click();
    await page.waitForURL(
      (u) => u.searchParams.get("sort") === "code" && u.searchParams.get("order") === "asc",
    );
    await page.waitForFunction(
      () => document.querySelector("tbody tr")?.getAttribute("data-code") === "cnt1",
    );

    // Typing sends one request with q after the pause, replacing the history entry.
    const before = listCalls(requests).length;
    const historyLength = await page.evaluate(() => history.length);
    // The page's clock stands still while typing; the test moves it past the pause in two steps.
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 1000);
    await page.getByRole("searchbox", { name: "Search" }).pressSequentially("l2", { delay: 20 });
    await page.clock.runFor(250);
    assert.equal(listCalls(requests).length, before);
    await page.clock.runFor(100);
    await page.waitForURL((u) => u.searchParams.get("q") === "l2");
    await page.clock.resume();
    await page.waitForFunction(() => document.querySelectorAll("tbody tr").length === 10);
    const searches = listCalls(requests).slice(before);
    assert.deepEqual(
      searches.map((r) => r.url.searchParams.get("q")),
      ["l2"],
    );
    assert.equal(await page.evaluate(() => history.length), historyLength);
    // A search that matches nothing.
    await page.getByRole("searchbox", { name: "Search" }).fill("zzzz");
    await page.getByText("No links match your search.").waitFor();
    await finish(page, context, "links-search");
  });

  it("keeps a selection across pages for a bulk expire and reports a bad bulk-add line in red", async () => {
    const { context, page, requests } = await adminPage();
    await page.locator("tbody tr").first().waitFor();
    await page.getByRole("checkbox", { name: "l29", exact: true }).check();
    await page.getByRole("checkbox", { name: "l28", exact: true }).check();
    await page.getByRole("button", { name: "Next" }).click();
    await page.getByRole("checkbox", { name: "l01", exact: true }).check();
    await page.getByText("3 selected").first().waitFor();
    await page.getByRole("button", { name: "Expire", exact: true }).click();
    await page.getByRole("dialog").getByText("Expire 3 links now?").waitFor();
    await page.getByRole("dialog").getByRole("button", { name: "Confirm" }).click();
    await toast(page, "3 succeeded, 0 failed").waitFor();
    assert.equal(await toast(page, "3 succeeded, 0 failed").getAttribute("data-tone"), "success");
    const bulk = requests.filter((r) => r.url.pathname === "/api/v1/links:bulk").at(-1);
    assert.deepEqual(JSON.parse(bulk.body), { expire: ["l29", "l28", "l01"] });
    assert.equal(await page.getByText("3 selected").count(), 0);

    // Select-all on one page keeps only that page's rows.
    await page.getByRole("button", { name: "Previous" }).click();
    await page.getByRole("checkbox", { name: "l20", exact: true }).check();
    await page.getByRole("button", { name: "Next" }).click();
    await page.locator("thead input[type=checkbox]").check();
    await page.getByText("9 selected").first().waitFor();
    await page.getByRole("button", { name: "Clear selection" }).click();

    await page.getByRole("button", { name: "Bulk add" }).click();
    const dialog = page.getByRole("dialog");
    await dialog.locator("textarea").fill("https://example.com/bulk-one\n\n   \nnot a url\n");
    await dialog.getByRole("button", { name: "Create 2 links" }).click();
    await toast(page, "1 succeeded, 1 failed").waitFor();
    assert.equal(await toast(page, "1 succeeded, 1 failed").getAttribute("data-tone"), "error");
    const add = requests.filter((r) => r.url.pathname === "/api/v1/links:bulk").at(-1);
    assert.deepEqual(JSON.parse(add.body), {
      create: [{ targetURL: "https://example.com/bulk-one" }, { targetURL: "not a url" }],
    });
    await finish(page, context, "links-bulk");
  });

  it("creates a link, refusing a bad code locally and a taken code with the manager's answer", async () => {
    const { context, page, requests } = await adminPage();
    await page.goto(manager.base + "/links/new");
    await page.getByLabel("Target URL").fill("ftp://example.com");
    await page.getByLabel("Custom code").fill("  a b ");
    assert.equal(await page.getByLabel("Custom code").inputValue(), "a b");
    const sent = requests.length;
    await page.getByRole("button", { name: "Create" }).click();
    await page.getByText("Target must start with http:// or https://").waitFor();
    await page.getByText("Only letters, digits, - and _ (max 64)").waitFor();
    assert.equal(requests.length, sent);
    await page.screenshot({ path: join(shots, "link-new-errors.png"), fullPage: true });

    await page.getByLabel("Target URL").fill("https://example.com/new");
    await page.getByLabel("Custom code").fill("l05");
    await page.getByRole("button", { name: "Create" }).click();
    await page.getByRole("alert").filter({ hasText: "That code is already taken" }).waitFor();

    await page.getByLabel("Custom code").fill("fresh1");
    await page.getByLabel("Title").fill("  Fresh  ");
    await page.getByText("Advanced").click();
    await page.getByLabel("Source").fill("browser");
    await page.getByRole("button", { name: "Create" }).click();
    await page.waitForURL("**/links/fresh1");
    await toast(page, "Link created: http://zv.link/fresh1").waitFor();
    const post = requests.filter((r) => r.method === "POST" && r.url.pathname === "/api/v1/links").at(-1);
    assert.deepEqual(JSON.parse(post.body), {
      targetURL: "https://example.com/new",
      tracking: "full",
      code: "fresh1",
      title: "Fresh",
      source: "browser",
    });
    await page.getByRole("heading", { level: 1, name: "fresh1" }).waitFor();
    await page.getByText("Source browser").waitFor();
    await finish(page, context, "link-created");
  });

  it("edits without moving an expiry that has seconds, downloads the QR code, expires and deletes", async () => {
    const { context, page, requests } = await adminPage();
    await page.goto(manager.base + "/links/keep");
    await page.getByRole("heading", { level: 1, name: "keep" }).waitFor();
    await page.getByRole("img", { name: "QR code" }).waitFor();
    const mail = await page.getByRole("link", { name: "Share by e-mail" }).getAttribute("href");
    assert.equal(
      mail,
      "mailto:?subject=Link%3A%20http%3A%2F%2Fzv.link%2Fkeep&body=http%3A%2F%2Fzv.link%2Fkeep",
    );
    await page.screenshot({ path: join(shots, "link-detail.png"), fullPage: true });

    // The QR file: a 640 × 640 PNG named after the code, with a white corner pixel's row.
    const [download] = await Promise.all([
      page.waitForEvent("download"),
      page.getByRole("button", { name: "Download QR code" }).click(),
    ]);
    assert.equal(download.suggestedFilename(), "qr-keep.png");
    const path = await download.path();
    const { readFileSync } = await import("node:fs");
    const png = readFileSync(path);
    assert.deepEqual([...png.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
    assert.equal(png.readUInt32BE(16), 640);
    assert.equal(png.readUInt32BE(20), 640);
    assert.ok(png.length > 1000, `PNG of ${png.length} bytes`);

    await page.getByLabel("Title", { exact: true }).fill("Kept title");
    await page.getByRole("button", { name: "Save" }).click();
    await toast(page, "Link saved").waitFor();
    const patch = requests.filter((r) => r.method === "PATCH").at(-1);
    assert.deepEqual(JSON.parse(patch.body), {
      targetURL: "https://example.com/keep",
      tracking: "full",
      title: "Kept title",
    });
    const stored = await page.evaluate(() =>
      fetch("/api/v1/links/keep", { headers: { "X-Requested-With": "zelvani" } }).then((r) => r.json()),
    );
    assert.equal(stored.expiresAt, "2031-06-01T10:20:45Z");

    await page.getByRole("button", { name: "Expire" }).click();
    await page.getByRole("dialog").getByText("Expire keep now?", { exact: false }).waitFor();
    await page.getByRole("dialog").getByRole("button", { name: "Confirm" }).click();
    await toast(page, "Link expired").waitFor();
    await page.locator("h1 + [data-tone=red]").filter({ hasText: "Expired" }).waitFor();
    assert.equal(await page.getByRole("button", { name: "Expire" }).count(), 0);

    await page.getByRole("button", { name: "Delete" }).click();
    await page.getByRole("dialog").getByText("Delete keep permanently? This cannot be undone.").waitFor();
    await page.getByRole("dialog").getByRole("button", { name: "Confirm" }).click();
    await page.waitForURL((u) => u.pathname === "/links");
    await toast(page, "Link deleted").waitFor();
    await finish(page, context);
  });
});

describe("statistics", () => {
  const fill = (page, id) => page.locator(`path.zv-country-${id}`).first().getAttribute("fill");

  it("colours the world map from the seeded rows and names countries in English and Swedish", async () => {
    const { context, page } = await adminPage();
    await page.goto(manager.base + "/links/map1");
    await scrollToStats(page);
    const map = page.getByRole("region", { name: "Clicks by country" });
    await map.locator("path.zv-country-752").first().waitFor();
    // "se" and "SE" add up to 50, the maximum: Sweden is the darkest blue; the US (10 of
    // 50) the lightest; Brazil has none.
    assert.equal(await fill(page, "752"), "#1e3a8a");
    assert.equal(await fill(page, "840"), "#dbeafe");
    assert.equal(await fill(page, "076"), "#e2e8f0");
    // No tile layer: the map loads nothing but the outlines.
    assert.equal(await map.locator("img").count(), 0);
    // The country under the pointer names itself and its count.
    await map.locator("path.zv-country-752").hover();
    await map.locator(".leaflet-tooltip").getByText("Sweden — 50").waitFor();
    await page.getByText("100", { exact: true }).first().waitFor();
    const countries = page.getByRole("region", { name: "Top countries" });
    await countries.getByText("Sweden").first().waitFor();
    await countries.getByText("(31%)").waitFor(); // 20 of 65 (the list's own sum)
    await countries.getByText("XX").waitFor();
    const referrers = page.getByRole("region", { name: "Top referrers" });
    await referrers.getByText("news.example").waitFor();
    await page.getByRole("img", { name: "Clicks per day" }).waitFor();
    await page.getByText(/^Last aggregated /).waitFor();
    await page.screenshot({ path: join(shots, "link-stats.png"), fullPage: true });

    await page.getByRole("combobox", { name: "Language" }).selectOption("sv");
    await page.getByRole("region", { name: "Vanligaste länder" }).getByText("Sverige").first().waitFor();
    await page
      .getByRole("region", { name: "Klick per land" })
      .locator("path.zv-country-752")
      .first()
      .waitFor();
    assert.equal(await fill(page, "752"), "#1e3a8a");
    await page.locator("path.zv-country-076").hover();
    await page.locator(".leaflet-tooltip").getByText("Brasilien — 0").waitFor();
    await page.screenshot({ path: join(shots, "link-stats-sv.png"), fullPage: true });
    await page.getByRole("combobox", { name: "Språk" }).selectOption("en");

    // Counter tracking: the timeline and the note, no lists and no map.
    await page.goto(manager.base + "/links/cnt1");
    await scrollToStats(page);
    await page.getByText("Referrer and country breakdowns need tracking = full.").waitFor();
    assert.equal(await page.getByRole("region", { name: "Clicks by country" }).count(), 0);
    assert.equal(await page.getByRole("region", { name: "Top countries" }).count(), 0);
    await page.getByRole("img", { name: "Clicks per day" }).waitFor();
    await finish(page, context, "link-stats-counter");
  });

  it("shows the global counts, the timeline and the top links with their shares of all clicks", async () => {
    const { context, page, requests } = await adminPage();
    await page.goto(manager.base + "/stats");
    await page.getByRole("img", { name: "Clicks per day" }).waitFor();
    const top = page.getByRole("region", { name: "Top links" });
    await top.getByRole("link", { name: "cnt1" }).waitFor();
    await top.getByText("(75%)").waitFor(); // 300 of 400
    await top.getByText("(25%)").waitFor(); // map1's 100 of 400
    await page.screenshot({ path: join(shots, "stats.png"), fullPage: true });
    await page.getByRole("radio", { name: "7 days" }).click();
    await page.waitForFunction(
      () => document.querySelector("[role=radio][aria-checked=true]")?.textContent === "7 days",
    );
    assert.ok(
      requests.some((r) => r.url.pathname === "/api/v1/stats" && r.url.searchParams.get("days") === "7"),
    );
    await top.getByRole("link", { name: "map1" }).click();
    await page.waitForURL("**/links/map1");
    await finish(page, context);
  });
});

describe("administration pages", () => {
  it("creates a token shown once, resets the dialog, and revokes it", async () => {
    const { context, page, requests } = await adminPage();
    await page.goto(manager.base + "/tokens");
    await page.getByText("No API tokens yet.").waitFor();
    await page.getByRole("button", { name: "New token" }).click();
    const dialog = page.getByRole("dialog");
    const create = dialog.getByRole("button", { name: "Create" });
    await dialog.getByLabel("Name").fill("   ");
    assert.equal(await create.isDisabled(), true);
    await dialog.getByLabel("Name").fill("ci");
    await dialog.getByRole("checkbox", { name: "links:read" }).uncheck();
    const sent = requests.length;
    await create.click();
    await dialog.getByText("Pick at least one scope").waitFor();
    assert.equal(requests.length, sent);
    await dialog.getByRole("checkbox", { name: "links:read" }).check();
    await create.click();
    await dialog.getByText("This token is only shown once. Copy it now and store it safely.").waitFor();
    const plain = await dialog.getByTestId("token-plaintext").textContent();
    assert.ok(plain.length > 20);
    const post = requests.filter((r) => r.method === "POST" && r.url.pathname === "/api/v1/tokens").at(-1);
    assert.deepEqual(JSON.parse(post.body), { name: "ci", scopes: ["links:read"] });
    await page.screenshot({ path: join(shots, "token-created.png"), fullPage: true });
    await dialog.getByRole("button", { name: "I have saved it" }).click();
    assert.equal(await page.getByText(plain).count(), 0);
    await page.locator('tr[data-token="ci"]').waitFor();

    await page.getByRole("button", { name: "New token" }).click();
    assert.equal(await dialog.getByLabel("Name").inputValue(), "");
    assert.equal(await dialog.getByRole("checkbox", { name: "links:read" }).isChecked(), true);
    assert.equal(await dialog.getByRole("checkbox", { name: "tokens:admin" }).isChecked(), false);
    await page.keyboard.press("Escape");

    const row = page.locator('tr[data-token="ci"]');
    await row.getByRole("button", { name: "Revoke" }).click();
    await page.getByRole("dialog").getByText("Revoke token ci? Clients using it will get 401.").waitFor();
    await page.getByRole("dialog").getByRole("button", { name: "Confirm" }).click();
    await toast(page, "Token revoked").waitFor();
    await row.getByText("Revoked").waitFor();
    assert.equal(await row.getByRole("button", { name: "Revoke" }).count(), 0);
    await finish(page, context, "tokens");
  });

  it("registers, syncs, edits, switches and deletes a node without its DSN ever coming back", async () => {
    const { context, page, requests, answers } = await adminPage();
    await page.goto(manager.base + "/nodes");
    await page.getByText("No redirect nodes registered yet.").waitFor();
    await page.getByRole("button", { name: "Register node" }).click();
    const dialog = page.getByRole("dialog");
    await dialog.getByLabel("Name").fill("Edge-1");
    await dialog.getByLabel("Connection string (DSN)").fill(SECRET_DSN);
    const sent = requests.length;
    await dialog.getByRole("button", { name: "Register node" }).click();
    await dialog.locator("[aria-invalid=true]").waitFor();
    assert.equal(requests.length, sent);
    await dialog.getByLabel("Name").fill("edge-1.a2");
    await dialog.getByLabel("Certificate CN").fill(" edge.example ");
    await dialog.getByRole("button", { name: "Register node" }).click();
    await toast(page, "Node registered").waitFor();
    const row = page.locator('tr[data-node="edge-1.a2"]');
    await row.getByText("CN edge.example").waitFor();
    const post = requests.filter((r) => r.method === "POST" && r.url.pathname === "/api/v1/nodes").at(-1);
    assert.deepEqual(JSON.parse(post.body), {
      name: "edge-1.a2",
      dsn: SECRET_DSN,
      enabled: true,
      certCN: "edge.example",
    });

    // The node cannot be reached: the sync reports it failed, in red.
    await row.getByRole("button", { name: "Sync" }).click();
    const sync = page
      .locator("[data-tone=error]")
      .filter({ hasText: /^Reconciled; pulled 1 node \(1 failed\), 0 rows$/ });
    await sync.waitFor({ timeout: 30_000 });

    await row.getByRole("button", { name: "Edit" }).click();
    assert.equal(await dialog.getByLabel("Connection string (DSN)").inputValue(), "");
    await dialog.getByText("Leave empty to keep the current DSN").waitFor();
    await dialog.getByLabel("Certificate CN").fill("");
    await dialog.getByRole("button", { name: "Save" }).click();
    await toast(page, "Node saved").waitFor();
    const patch = requests.filter((r) => r.method === "PATCH").at(-1);
    assert.deepEqual(JSON.parse(patch.body), { certCN: "", enabled: true });
    await page.waitForFunction(
      () => !document.querySelector('tr[data-node="edge-1.a2"]')?.textContent.includes("CN "),
    );

    await row.getByRole("button", { name: "Disabled" }).click();
    await row.getByRole("button", { name: "Enabled" }).waitFor();
    assert.deepEqual(JSON.parse(requests.filter((r) => r.method === "PATCH").at(-1).body), {
      enabled: false,
    });
    await page.screenshot({ path: join(shots, "nodes.png"), fullPage: true });

    const html = await page.content();
    assert.ok(!html.includes("Pw-d5n-s3cret"), "the page shows the DSN");
    assert.ok(!answers.some((a) => a.includes("Pw-d5n-s3cret")), "an answer holds the DSN");

    await row.getByRole("button", { name: "Delete" }).click();
    await page
      .getByRole("dialog")
      .getByText("Deregister node edge-1.a2? Its rows stay on the node.")
      .waitFor();
    await page.getByRole("dialog").getByRole("button", { name: "Confirm" }).click();
    await toast(page, "Node deregistered").waitFor();
    await page.getByText("No redirect nodes registered yet.").waitFor();
    await finish(page, context);
  });

  it("logged no console error and no page error on any page", () => {
    // The taken code's 409 and the bulk add's bad line are answers the pages expect; the
    // browser still logs failed loads of resources, so only those are let through.
    const unexpected = problems.filter(
      (p) => !/Failed to load resource: the server responded with a status of 409/.test(p),
    );
    assert.deepEqual(unexpected, []);
  });
});
