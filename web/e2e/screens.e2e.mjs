// The console on a desktop screen (1280 × 800) and on a phone (390 × 844), in a real browser
// against a real manager with long links, referrers and click rows seeded: which script
// chunks each page fetches, that no page scrolls sideways, the world map's outlines, an
// accessibility scan of every page in English and Swedish, and the token dialog closed
// while its create runs; on a phone the content on the first screen, the menu and the
// stacked links table; URLs broken only at their separators, a table wider than its box
// marked at its edge, the link page answering while its map loads, and the texts for one
// link; a screenshot of every page at each size.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { createRequire } from "node:module";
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
const AXE = createRequire(import.meta.url)("axe-core").source;

const SIZES = [
  { name: "desktop", width: 1280, height: 800 },
  { name: "phone", width: 390, height: 844 },
];
const MARKER = { "X-Requested-With": "zelvani" };
const TODAY = "(date_trunc('day', now() AT TIME ZONE 'UTC') AT TIME ZONE 'UTC')";
const LONG_TARGET =
  "https://docs.example.com/handbook/2026/operations/very-long-section-name/and-a-subsection" +
  "/page-with-a-long-name?utm_source=newsletter&utm_medium=email&utm_campaign=winter";
const LONG_TITLE = "A title long enough to need more than one line on any phone screen, and then some more";
const LONG_REFERRER =
  "https://a-referrer-with-a-very-long-host-name.example.org/articles/2026/12/this-is-the-article";
// Outlines near longitude 180; Russia's and Fiji's reach across it.
const OUTLINES = {
  643: { name: "Russia", across: true },
  840: { name: "United States", across: false },
  242: { name: "Fiji", across: true },
};
// A code long enough that its short URL takes two lines on a phone; the link expires later,
// so that its row shows the wide badge with a date and time.
const SHARE_CODE = "sharelinkwithalongcodeforthebox";
// A right-to-left override that nothing ends: stored before titles refused it, it must not
// turn the text after it around.
const RLO = "\u202e";
const BIDI_SQL = "E'\\u202Efdp.exe'";
// The countries of a link whose clicks come from far north and far south.
const CLICKED = {
  752: ["se", "Sweden"],
  578: ["no", "Norway"],
  246: ["fi", "Finland"],
  392: ["jp", "Japan"],
  "036": ["au", "Australia"],
  152: ["cl", "Chile"],
  840: ["us", "United States"],
};

let manager;
let browser;
let session;
const problems = [];

before(async () => {
  manager = await startManager();
  browser = await launchBrowser();
  session = await signedInState(browser, manager.base, USERS.admin);
  // 30 links with long targets and titles (two pages); "gone" expired; "wide" with full
  // tracking, long referrers and clicks from the countries across 180°.
  psql(
    manager.databaseUrl,
    `INSERT INTO links (create_time, update_time, code, target_url, title, tracking)
       SELECT now() - (30 - i) * interval '1 minute', now(), 'long-' || lpad(i::text, 2, '0'),
              '${LONG_TARGET}&n=' || i, '${LONG_TITLE} ' || i, 'full'
       FROM generate_series(0, 29) AS i;
     INSERT INTO links (create_time, update_time, code, target_url, expires_at, tracking) VALUES
       (now() - interval '1 hour', now(), 'gone', '${LONG_TARGET}', now() - interval '1 minute', 'full'),
       (now() - interval '2 hours', now(), 'wide', '${LONG_TARGET}', NULL, 'full');
     INSERT INTO click_aggs (code, day, node, source, country, referrer, count, updated_at) VALUES
       ('wide', ${TODAY}, 'n1', 'counter', '', '', 1234567, now()),
       ('wide', ${TODAY}, 'n1', 'event', 'ru', '${LONG_REFERRER}', 800000, now()),
       ('wide', ${TODAY}, 'n1', 'event', 'us', '${LONG_REFERRER}/second', 300000, now()),
       ('wide', ${TODAY}, 'n1', 'event', 'fj', 'news.example', 134567, now());
     INSERT INTO links (create_time, update_time, code, target_url, tracking) VALUES
       (now() - interval '3 hours', now(), 'world', 'https://example.com/world', 'full');
     INSERT INTO links (create_time, update_time, code, target_url, title, expires_at, tracking) VALUES
       (now() - interval '5 hours', now(), '${SHARE_CODE}', '${LONG_TARGET}', '${LONG_TITLE}',
        now() + interval '30 days', 'full');
     INSERT INTO links (create_time, update_time, code, target_url, title, created_by, source, tracking) VALUES
       (now() - interval '4 hours', now(), 'bidi', 'https://example.com/' || ${BIDI_SQL}, 'Invoice ' || ${BIDI_SQL},
        'ada' || ${BIDI_SQL}, 'import', 'none');
     INSERT INTO click_aggs (code, day, node, source, country, referrer, count, updated_at)
       SELECT 'world', ${TODAY}, 'n1', 'event', c, '', 100 * n, now()
       FROM unnest(ARRAY[${Object.values(CLICKED)
         .map(([c]) => `'${c}'`)
         .join(",")}]) WITH ORDINALITY AS t(c, n);`,
  );
  // A revoked token and a node, for rows of every kind on the administration pages.
  const context = await newContext(browser, { storageState: session });
  const page = await context.newPage();
  await page.goto(manager.base + "/links");
  await page.evaluate(async (headers) => {
    const post = (path, body) =>
      fetch("/api/v1" + path, {
        method: "POST",
        headers: { ...headers, "Content-Type": "application/json" },
        body: JSON.stringify(body),
      }).then((r) => r.json());
    const tok = await post("/tokens", { name: "old-deploy-key", scopes: ["links:read", "links:write"] });
    await fetch(`/api/v1/tokens/${tok.id}`, { method: "DELETE", headers });
    await post("/tokens", { name: "ci", scopes: ["links:read"] });
    await post("/nodes", {
      name: "edge-1",
      dsn: "postgres://u:p@127.0.0.1:9/db?sslmode=disable",
      certCN: "edge-1.example",
      enabled: true,
    });
  }, MARKER);
  await context.close();
});
after(async () => {
  await browser?.close();
  await manager?.stop();
});

// A page of its own at `size`, signed in unless told otherwise, that records problems and
// the script files it fetches.
async function openPage(size, { signedIn = true, lang = "en" } = {}) {
  const context = await newContext(browser, {
    viewport: { width: size.width, height: size.height },
    storageState: signedIn ? session : undefined,
  });
  await context.addInitScript((l) => localStorage.setItem("zv.lang", l), lang);
  const page = await context.newPage();
  const scripts = [];
  page.on("request", (r) => {
    const u = new URL(r.url());
    if (u.pathname.startsWith("/assets/") && u.pathname.endsWith(".js")) scripts.push(u.pathname);
  });
  page.on("console", (m) => {
    if (m.type() === "error") problems.push(`console: ${m.text()} at ${page.url()}`);
  });
  page.on("pageerror", (e) => problems.push(`page error: ${e.message} at ${page.url()}`));
  return { context, page, scripts };
}

// Holds the page's requests for `url` that `when` picks until the returned release is called.
async function hold(page, url, when = () => true) {
  let release;
  const held = new Promise((r) => (release = r));
  await page.route(url, async (route) => {
    if (when(route.request())) await held;
    await route.continue();
  });
  return release;
}

// The console's pages, each with what shows that it has loaded.
const PAGES = [
  { path: "/login", signedIn: false, ready: (p) => p.locator("form") },
  { path: "/links", ready: (p) => p.locator("tbody tr").first() },
  { path: "/links?page=2", name: "links-page2", ready: (p) => p.locator('tr[data-code="gone"]') },
  { path: "/links/new", ready: (p) => p.locator("main form") },
  { path: "/links/wide", stats: true, ready: (p) => p.locator("path.zv-country-643") },
  { path: "/links/gone", ready: (p) => p.locator("main h1") },
  { path: "/stats", ready: (p) => p.locator(".recharts-surface") },
  { path: "/tokens", ready: (p) => p.locator('tr[data-token="ci"]') },
  { path: "/nodes", ready: (p) => p.locator('tr[data-node="edge-1"]') },
  { path: "/nowhere", ready: (p) => p.locator("main h1") },
];
const shotName = (pg) => pg.name ?? (pg.path.slice(1).replace(/[/?=]/g, "-") || "root");

// The box around every outline of the map: the world as drawn.
function worldBox(map) {
  return map.locator("path.zv-country").evaluateAll((ps) => {
    const rs = ps.map((p) => p.getBoundingClientRect());
    const x = Math.min(...rs.map((r) => r.left));
    const y = Math.min(...rs.map((r) => r.top));
    return {
      x,
      y,
      width: Math.max(...rs.map((r) => r.right)) - x,
      height: Math.max(...rs.map((r) => r.bottom)) - y,
    };
  });
}

async function show(page, pg) {
  await page.goto(manager.base + pg.path);
  if (pg.stats) await scrollToStats(page);
  await pg.ready(page).first().waitFor();
  // Fonts and the map's drawing settle before anything is measured.
  await page.evaluate(() => document.fonts.ready);
  await page.waitForTimeout(100);
}

// An element a scan found, with the colours when its contrast is too low.
function describeNode(n) {
  const d = n.any?.[0]?.data;
  const colours = d?.fgColor ? ` (${d.fgColor} on ${d.bgColor}: ${d.contrastRatio})` : "";
  return n.target.join(" ") + colours;
}

// The serious and critical findings of an accessibility scan of the whole page. The node
// switch is named after the state it switches to, not the badge it shows: that one element
// may differ from its visible text.
async function scan(page) {
  await page.evaluate(AXE);
  const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ["violations"] }));
  return result.violations
    .map((v) => ({
      ...v,
      nodes: v.nodes.filter(
        (n) => !(v.id === "label-content-name-mismatch" && n.html.includes("data-node-switch")),
      ),
    }))
    .filter((v) => (v.impact === "serious" || v.impact === "critical") && v.nodes.length > 0)
    .map((v) => `${v.id} (${v.impact}): ${v.nodes.map(describeNode).join(", ")}`);
}

for (const size of SIZES) {
  describe(`at ${size.width} × ${size.height}`, () => {
    it("fetches no statistics chunk on the sign-in and links pages, and the right ones later", async () => {
      const stats = (scripts) =>
        scripts.filter((s) => /\/(stats|StatsPage|LinkStatsPanel|CountryMap)-/.test(s));
      const { context, page, scripts } = await openPage(size, { signedIn: false });
      await page.goto(manager.base + "/login");
      await page.locator("form").waitFor();
      await page.waitForLoadState("networkidle");
      assert.ok(
        scripts.some((s) => /\/index-/.test(s)),
        `entry chunk in ${scripts}`,
      );
      assert.deepEqual(stats(scripts), [], "the sign-in page");
      await page.getByLabel("Username").fill(USERS.admin.username);
      await page.getByLabel("Password").fill(USERS.admin.password);
      await page.getByRole("button", { name: "Sign in" }).click();
      await page.waitForURL("**/links");
      await page.locator("tbody tr").first().waitFor();
      await page.waitForLoadState("networkidle");
      assert.deepEqual(stats(scripts), [], "the links page");
      // The statistics page brings its own chunk and the shared one; a link's panel its own.
      if (size.name === "phone") await page.getByRole("button", { name: "Menu" }).click();
      await page.getByRole("link", { name: "Statistics" }).click();
      await page.locator(".recharts-surface").waitFor();
      assert.deepEqual(
        stats(scripts).map((s) => s.replace(/-[^/]*$/, "")),
        ["/assets/StatsPage", "/assets/stats"].sort(),
      );
      // A link's page loads its statistics only when the reader scrolls to them.
      await page.goto(manager.base + "/links/wide");
      await page.getByRole("main").getByRole("heading", { level: 1 }).waitFor();
      await page.waitForLoadState("networkidle");
      const panel = () => scripts.filter((s) => /\/(LinkStatsPanel|CountryMap)-/.test(s));
      if ((await page.locator("main section").last().boundingBox()).y > size.height) {
        assert.deepEqual(panel(), [], "statistics chunks before the reader scrolls to them");
      }
      await scrollToStats(page);
      await page.locator("path.zv-country-643").waitFor();
      assert.ok(stats(scripts).some((s) => s.startsWith("/assets/LinkStatsPanel-")));
      assert.ok(stats(scripts).some((s) => s.startsWith("/assets/CountryMap-")));
      await context.close();
    });

    it("cuts long targets, titles and referrers on one line and keeps every count on screen", async () => {
      const { context, page } = await openPage(size);
      // Cut: on one line, with an ellipsis, narrower than the text.
      const cut = (el) => {
        const s = getComputedStyle(el);
        return s.whiteSpace === "nowrap" && s.textOverflow === "ellipsis" && el.scrollWidth > el.clientWidth;
      };
      await show(
        page,
        PAGES.find((p) => p.path === "/links"),
      );
      const row = page.locator('tr[data-code="long-29"]');
      assert.equal(await row.locator("td:nth-child(3) a span").evaluate(cut), true, "target");
      assert.equal(await row.locator("td:nth-child(4) div").evaluate(cut), true, "title");
      // One line a row on a desktop, three on a phone: 25 rows stay within a few screens.
      const heights = await page.locator("tbody tr").evaluateAll((rs) => rs.map((r) => r.offsetHeight));
      const most = size.name === "phone" ? 90 : 40;
      assert.ok(Math.max(...heights) <= most, `rows of ${Math.max(...heights)} px`);

      await show(
        page,
        PAGES.find((p) => p.path === "/links/wide"),
      );
      const view = await page.evaluate(() => window.innerWidth);
      for (const list of ["Top referrers", "Top countries"]) {
        const entries = page.getByRole("region", { name: list }).locator("li");
        assert.equal(await entries.count(), 3, list);
        for (const entry of await entries.all()) {
          const count = await entry.locator(".tabular-nums").boundingBox();
          assert.ok(
            count.x >= 0 && count.x + count.width <= view,
            `${list}: count at ${JSON.stringify(count)}`,
          );
        }
      }
      const referrer = page.getByRole("region", { name: "Top referrers" }).locator("li span[title]").first();
      assert.equal(await referrer.getAttribute("title"), LONG_REFERRER);
      assert.equal(await referrer.evaluate(cut), true, "referrer");
      await context.close();
    });

    it("draws Russia, the United States and Fiji once each, inside the map's box", async () => {
      const { context, page } = await openPage(size);
      await show(
        page,
        PAGES.find((p) => p.path === "/links/wide"),
      );
      const map = page.getByRole("region", { name: "Clicks by country" });
      const box = await map.locator(".leaflet-container").boundingBox();
      const world = await worldBox(map);
      for (const [id, { name, across }] of Object.entries(OUTLINES)) {
        const outline = map.locator(`path.zv-country-${id}`);
        assert.equal(await outline.count(), 1, name);
        // A copy of the outline a whole turn away would reach out of the box (where the map
        // draws paths a little beyond its edges) or, on a world narrower than the box, into
        // its empty stripes.
        const b = await outline.boundingBox();
        assert.ok(
          b.x >= box.x - 1 && b.x + b.width <= box.x + box.width + 1,
          `${name}: ${JSON.stringify(b)} outside the box ${JSON.stringify(box)}`,
        );
        // Cut at 180°, the outline has pieces at both edges of the world.
        if (across)
          assert.ok(b.width >= world.width - 2, `${name} across 180°: ${b.width} of ${world.width}`);
      }
      await map.screenshot({ path: join(shots, `${size.name}-map.png`) });
      await context.close();
    });

    it("fits the world to the box and shows every clicked country whole", async () => {
      const { context, page } = await openPage(size);
      await page.goto(manager.base + "/links/world");
      await scrollToStats(page);
      const map = page.getByRole("region", { name: "Clicks by country" });
      await map.locator("path.zv-country-752").waitFor();
      await page.waitForTimeout(100);
      const box = await map.locator(".leaflet-container").boundingBox();
      const inside = (b) =>
        b.x >= box.x - 1 &&
        b.x + b.width <= box.x + box.width + 1 &&
        b.y >= box.y - 1 &&
        b.y + b.height <= box.y + box.height + 1;
      let top = Infinity;
      let bottom = -Infinity;
      for (const [id, [, name]] of Object.entries(CLICKED)) {
        const outline = map.locator(`path.zv-country-${id}`);
        assert.equal(await outline.count(), 1, name);
        const b = await outline.boundingBox();
        assert.ok(inside(b), `${name}: ${JSON.stringify(b)} not inside the box ${JSON.stringify(box)}`);
        top = Math.min(top, b.y);
        bottom = Math.max(bottom, b.y + b.height);
      }
      // The whole turn of longitude is shown, centred, and the world is as large as the box
      // lets it be: as wide as the box, or the clicked countries reach from its top to its
      // bottom.
      const world = await worldBox(map);
      assert.ok(world.width <= box.width + 2, `world ${world.width} px wide in ${box.width}`);
      assert.ok(
        Math.abs(world.x - box.x - (box.x + box.width - world.x - world.width)) <= 2,
        `world ${JSON.stringify(world)} not centred in ${JSON.stringify(box)}`,
      );
      assert.ok(
        world.width >= box.width - 2 || (top <= box.y + 2 && bottom >= box.y + box.height - 2),
        `world ${world.width} px wide, clicked countries ${top}-${bottom} in ${JSON.stringify(box)}`,
      );
      await map.screenshot({ path: join(shots, `${size.name}-map-clicked.png`) });
      await context.close();
    });

    it("answers an unknown link at once with a heading and the way back", async () => {
      // Not through openPage: the browser logs the 404 that this page expects.
      const context = await newContext(browser, {
        viewport: { width: size.width, height: size.height },
        storageState: session,
      });
      const page = await context.newPage();
      const reads = [];
      page.on("request", (r) => {
        if (new URL(r.url()).pathname === "/api/v1/links/no-such-code") reads.push(r.method());
      });
      await page.goto(manager.base + "/links/no-such-code");
      const main = page.getByRole("main");
      await main.getByRole("heading", { level: 1, name: "Not found" }).waitFor();
      await main.getByRole("link", { name: "Links" }).waitFor();
      // A 404 is the answer, not a failure to try again.
      await page.waitForTimeout(300);
      assert.deepEqual(reads, ["GET"]);
      await page.screenshot({ path: join(shots, `${size.name}-link-not-found.png`) });
      await main.getByRole("link", { name: "Links" }).click();
      await page.waitForURL("**/links");
      await context.close();
    });

    it("starts a new link's page at its heading, with its toast over no control", async () => {
      const { context, page } = await openPage(size);
      await page.goto(manager.base + "/links/new");
      await page.getByLabel("Target URL").fill(`https://example.com/new-${size.name}`);
      await page.getByRole("button", { name: "Create" }).click();
      await page.waitForURL(/\/links\/(?!new)[^/]+$/);
      const toast = page.locator("[data-toasts] [data-tone=success]");
      await toast.waitFor();
      const heading = page.getByRole("heading", { level: 1 });
      await heading.waitFor();
      assert.equal(
        await heading.evaluate((h) => h === document.activeElement),
        true,
        "the heading has the focus",
      );
      assert.equal(await page.evaluate(() => window.scrollY), 0);
      const t = await toast.boundingBox();
      const covered = await page.evaluate((tb) => {
        const hit = [];
        for (const el of document.querySelectorAll("input, select, textarea, button, a[href], [tabindex]")) {
          const r = el.getBoundingClientRect();
          if (r.width === 0 || r.height === 0 || el.closest("[data-toasts]")) continue;
          if (r.left < tb.x + tb.width && tb.x < r.right && r.top < tb.y + tb.height && tb.y < r.bottom) {
            hit.push(el.outerHTML.slice(0, 80));
          }
        }
        return hit;
      }, t);
      assert.deepEqual(covered, []);
      await page.screenshot({ path: join(shots, `${size.name}-link-created-toast.png`) });
      await context.close();
    });

    it("keeps every node's actions on screen", async () => {
      const { context, page } = await openPage(size);
      await page.goto(manager.base + "/nodes");
      const rows = page.locator("tr[data-node]");
      await rows.first().waitFor();
      const view = await page.evaluate(() => window.innerWidth);
      for (const row of await rows.all()) {
        for (const name of ["Sync", "Edit", "Delete"]) {
          const b = await row.getByRole("button", { name }).boundingBox();
          assert.ok(b && b.x >= 0 && b.x + b.width <= view, `${name}: ${JSON.stringify(b)} in ${view} px`);
        }
      }
      await context.close();
    });

    it("keeps the text beside a stored right-to-left override in its order", async () => {
      const { context, page } = await openPage(size);
      // The left edges of the characters of `text` inside `el`, in their stored order.
      const lefts = (el, text) =>
        el.evaluate((root, want) => {
          const walk = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
          for (let n = walk.nextNode(); n; n = walk.nextNode()) {
            const at = n.data.indexOf(want);
            if (at < 0) continue;
            return [...want].map((_, i) => {
              const r = document.createRange();
              r.setStart(n, at + i);
              r.setEnd(n, at + i + 1);
              return r.getBoundingClientRect().left;
            });
          }
          return null;
        }, text);
      const inOrder = (xs) => xs !== null && xs.every((x, i) => i === 0 || x > xs[i - 1]);

      await page.goto(manager.base + "/links/bidi");
      const head = page.getByRole("main").locator("p").filter({ hasText: "Invoice" });
      await head.waitFor();
      assert.equal(await head.textContent(), `Invoice ${RLO}fdp.exe`, "the title as stored");
      // The creator holds the override; the text after it reads on from left to right.
      const meta = page.getByRole("main").locator("p").filter({ hasText: "Created by" });
      assert.equal(inOrder(await lefts(meta, "Source")), true, "Source");
      assert.equal(inOrder(await lefts(meta, "import")), true, "import");

      await page.goto(manager.base + "/links?page=2");
      const row = page.locator('tr[data-code="bidi"]');
      await row.waitFor();
      assert.equal(inOrder(await lefts(row.locator("td:nth-child(4)"), "Invoice")), true, "title");
      assert.equal(inOrder(await lefts(row.locator("td:nth-child(3)"), "https")), true, "target");
      await context.close();
    });

    it("keeps the token dialog open while its create runs and shows no answer after a close", async () => {
      const { context, page } = await openPage(size);
      const release = await hold(page, "**/api/v1/tokens", (r) => r.method() === "POST");
      await page.goto(manager.base + "/tokens");
      await page.locator('tr[data-token="ci"]').waitFor();
      const name = `mid-${size.name}`;
      await page.getByRole("button", { name: "New token" }).click();
      const dialog = page.getByRole("dialog");
      await dialog.getByLabel("Name").fill(name);
      const answered = page.waitForResponse(
        (r) => r.url().endsWith("/api/v1/tokens") && r.request().method() === "POST",
      );
      await dialog.getByRole("button", { name: "Create" }).click();
      assert.equal(await dialog.getByRole("button", { name: "Cancel" }).isDisabled(), true);
      assert.equal(await dialog.getByRole("button", { name: "Create" }).isDisabled(), true);
      // The cancel gesture is refused while the create runs, as often as it is made.
      for (let i = 0; i < 2; i++) {
        await page.keyboard.press("Escape");
        await page.waitForTimeout(100);
        assert.equal(await dialog.isVisible(), true);
      }
      assert.equal(await dialog.getByLabel("Name").inputValue(), name);
      await page.screenshot({ path: join(shots, `${size.name}-token-dialog-busy.png`) });
      // A browser may close a dialog all the same (it lets a page refuse the cancel gesture
      // only so often): the dialog then forgets what it held.
      await page.evaluate(() => document.querySelector("dialog[open]").close());
      await dialog.waitFor({ state: "hidden" });
      release();
      await answered;
      // The token was created: the list shows it, but its plain text is never shown.
      await page.locator(`tr[data-token="${name}"]`).waitFor();
      await page.waitForTimeout(200);
      assert.equal(await dialog.isVisible(), false);
      await page.getByRole("button", { name: "New token" }).click();
      assert.equal(await dialog.getByLabel("Name").inputValue(), "");
      assert.equal(await dialog.getByRole("checkbox", { name: "links:read" }).isChecked(), true);
      assert.equal(await page.getByTestId("token-plaintext").count(), 0);
      await context.close();
    });

    it("breaks the share box's URL only after its separators", async () => {
      const { context, page } = await openPage(size);
      await page.goto(manager.base + `/links/${SHARE_CODE}`);
      const url = page.locator("[data-short-url]");
      await url.waitFor();
      // The characters that start a new line, with the one before each.
      const breaks = await url.evaluate((el) => {
        const chars = [];
        const walk = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
        for (let n = walk.nextNode(); n; n = walk.nextNode()) {
          for (let i = 0; i < n.data.length; i++) {
            const r = document.createRange();
            r.setStart(n, i);
            r.setEnd(n, i + 1);
            chars.push({ c: n.data[i], top: r.getBoundingClientRect().top });
          }
        }
        return chars.flatMap((x, i) => (i > 0 && x.top > chars[i - 1].top + 2 ? [chars[i - 1].c + x.c] : []));
      });
      assert.equal(
        (await url.textContent()).endsWith(`/${SHARE_CODE}`),
        true,
        "the whole short URL is in the box",
      );
      if (size.name === "phone") assert.ok(breaks.length > 0, "the URL takes more than one line");
      for (const b of breaks) assert.match(b, /^[/?.&=#]/, `a line starts after ${JSON.stringify(b)}`);
      await context.close();
    });

    it("answers the window picker while the map's chunk is still loading", async () => {
      const { context, page } = await openPage(size);
      const release = await hold(page, "**/assets/CountryMap-*.js");
      const reads = [];
      page.on("request", (r) => {
        const u = new URL(r.url());
        if (u.pathname === "/api/v1/links/wide/stats") reads.push(u.searchParams.get("days"));
      });
      await page.goto(manager.base + "/links/wide");
      await scrollToStats(page);
      const picker = page.getByRole("radiogroup", { name: "Window" });
      await picker.getByRole("radio", { name: "30 days" }).waitFor();
      await picker.getByRole("radio", { name: "7 days" }).click();
      await page.waitForFunction(
        () => document.querySelector('[role=radio][aria-checked="true"]')?.textContent === "7 days",
      );
      await page.getByRole("list").filter({ hasText: "United States" }).first().waitFor();
      assert.deepEqual(reads, ["30", "7"]);
      assert.equal(await page.locator("path.zv-country").count(), 0, "the map is still loading");
      release();
      await page.locator("path.zv-country-643").waitFor();
      await context.close();
    });

    it("scrolls no page sideways and passes the accessibility scan in English and Swedish", async () => {
      const found = [];
      for (const lang of ["en", "sv"]) {
        for (const pg of PAGES) {
          const { context, page } = await openPage(size, { signedIn: pg.signedIn ?? true, lang });
          await show(page, pg);
          const where = `${pg.path} (${lang})`;
          const width = await page.evaluate(() => ({
            scroll: document.documentElement.scrollWidth,
            view: window.innerWidth,
          }));
          if (width.scroll > width.view) found.push(`${where}: ${width.scroll} px wide in ${width.view}`);
          const mains = await page.getByRole("main").count();
          if (mains !== 1) found.push(`${where}: ${mains} main landmarks`);
          for (const v of await scan(page)) found.push(`${where}: ${v}`);
          await page.screenshot({
            path: join(shots, `${size.name}-${lang}-${shotName(pg)}.png`),
            fullPage: true,
          });
          await context.close();
        }
      }
      assert.deepEqual(found, []);
    });
  });
}

describe("on a phone", () => {
  const PHONE = SIZES.find((s) => s.name === "phone");

  it("starts every page's heading and the first link row on the first screen, every column in view", async () => {
    const found = [];
    for (const lang of ["en", "sv"]) {
      for (const pg of PAGES.filter((p) => p.signedIn !== false)) {
        const { context, page } = await openPage(PHONE, { lang });
        await show(page, pg);
        const where = `${pg.path} (${lang})`;
        const main = await page.getByRole("main").boundingBox();
        // The shell is one compact bar above the content.
        if (main.y > 60) found.push(`${where}: the content starts at ${main.y} px`);
        const h1 = await page.getByRole("main").getByRole("heading", { level: 1 }).first().boundingBox();
        if (h1.y - main.y > 200) found.push(`${where}: heading at ${h1.y - main.y} px`);
        if (pg.path.startsWith("/links") && (await page.locator("tbody tr").count()) > 0) {
          const row = await page.locator("tbody tr").first().boundingBox();
          if (row.y - main.y > 200) found.push(`${where}: first row at ${row.y - main.y} px`);
          const out = await page.locator("tbody tr").evaluateAll((rs) =>
            rs.flatMap((r) =>
              [...r.cells].flatMap((c, i) => {
                const b = c.getBoundingClientRect();
                return b.left < 0 || b.right > window.innerWidth ? [`${r.dataset.code} column ${i + 1}`] : [];
              }),
            ),
          );
          found.push(...out.map((o) => `${where}: ${o} outside the screen`));
        }
        await context.close();
      }
    }
    assert.deepEqual(found, []);
  });

  it("keeps the stacked links table a table for assistive technology", async () => {
    const { context, page } = await openPage(PHONE);
    await show(
      page,
      PAGES.find((p) => p.path === "/links"),
    );
    const table = page.getByRole("table");
    assert.equal(await table.getByRole("columnheader").count(), 6);
    const row = table.getByRole("row").filter({ has: page.getByRole("link", { name: "long-29" }) });
    assert.equal(await row.getByRole("cell").count(), 6);
    // The heads that do not sort are left to assistive technology; the others stay buttons.
    assert.equal(await table.getByRole("columnheader", { name: "Target" }).isVisible(), true);
    await table.getByRole("button", { name: "Created" }).click();
    await page.waitForURL(
      (u) => u.searchParams.get("sort") === "createTime" && u.searchParams.get("order") === "asc",
    );
    await context.close();
  });

  it("opens the menu with the keyboard and closes it with Escape, the focus back on its button", async () => {
    const { context, page } = await openPage(PHONE);
    await page.goto(manager.base + "/links");
    await page.locator("tbody tr").first().waitFor();
    const button = page.getByRole("button", { name: "Menu" });
    const nav = page.getByRole("link", { name: "Statistics" });
    assert.equal(await button.getAttribute("aria-expanded"), "false");
    assert.equal(await nav.isVisible(), false);
    await button.focus();
    await page.keyboard.press("Enter");
    assert.equal(await button.getAttribute("aria-expanded"), "true");
    await nav.waitFor();
    const menu = page.locator(`[id="${await button.getAttribute("aria-controls")}"]`);
    for (const control of [
      page.getByRole("link", { name: "Links" }),
      page.getByRole("combobox", { name: "Language" }),
      page.getByRole("button", { name: "Sign out" }),
    ]) {
      assert.equal(await menu.locator(control).count(), 1);
    }
    await page.screenshot({ path: join(shots, "phone-menu.png") });
    // Into the menu and out again with Escape.
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement.textContent), "Links");
    await page.keyboard.press("Escape");
    assert.equal(await button.getAttribute("aria-expanded"), "false");
    assert.equal(await nav.isVisible(), false);
    assert.equal(await button.evaluate((b) => b === document.activeElement), true);
    // Space opens it too; following a link closes it.
    await page.keyboard.press(" ");
    await nav.click();
    await page.waitForURL("**/stats");
    assert.equal(await button.getAttribute("aria-expanded"), "false");
    await context.close();
  });

  it("says one link in the singular and two in the plural, in English and Swedish", async () => {
    const TEXTS = {
      en: {
        selected: ["1 selected", "2 selected"],
        expire: "Expire",
        confirm: ["Expire 1 link now?", "Expire 2 links now?"],
        cancel: "Cancel",
        bulkAdd: "Bulk add",
        create: ["Create 1 link", "Create 2 links"],
      },
      sv: {
        selected: ["1 vald", "2 valda"],
        expire: "Avsluta",
        confirm: ["Avsluta 1 länk nu?", "Avsluta 2 länkar nu?"],
        cancel: "Avbryt",
        bulkAdd: "Lägg till flera",
        create: ["Skapa 1 länk", "Skapa 2 länkar"],
      },
    };
    for (const [lang, want] of Object.entries(TEXTS)) {
      const { context, page } = await openPage(PHONE, { lang });
      await page.goto(manager.base + "/links");
      await page.locator("tbody tr").first().waitFor();
      const dialog = page.getByRole("dialog");
      for (const [i, code] of ["long-29", "long-28"].entries()) {
        await page.getByRole("checkbox", { name: code, exact: true }).check();
        await page.getByText(want.selected[i], { exact: true }).waitFor();
        await page.getByRole("button", { name: want.expire, exact: true }).click();
        await dialog.getByText(want.confirm[i], { exact: true }).waitFor();
        await dialog.getByRole("button", { name: want.cancel }).click();
        await dialog.waitFor({ state: "hidden" });
      }
      await page.getByRole("button", { name: want.bulkAdd }).click();
      await dialog.locator("textarea").fill("https://example.com/one");
      await dialog.getByRole("button", { name: want.create[0], exact: true }).waitFor();
      await dialog.locator("textarea").fill("https://example.com/one\nhttps://example.com/two");
      await dialog.getByRole("button", { name: want.create[1], exact: true }).waitFor();
      await context.close();
    }
  });
});

describe("on a desktop", () => {
  it("fits the links table at 1280 px and marks the edge of a table wider than its box", async () => {
    const { context, page } = await openPage(SIZES[0]);
    // Page 2 holds the rows with an expiry badge of date and time.
    await show(
      page,
      PAGES.find((p) => p.name === "links-page2"),
    );
    const box = page.locator("main [data-scrollbox]");
    const fits = () =>
      box.evaluate((b) => b.firstElementChild.scrollWidth <= b.firstElementChild.clientWidth);
    assert.equal(await fits(), true, "no column cut at 1280 px");
    assert.equal(await box.getAttribute("data-more"), null);
    // Narrower, the table scrolls in its box and a shadow stands at each edge with more.
    await page.setViewportSize({ width: 900, height: 800 });
    await page.waitForFunction(
      () => document.querySelector("main [data-scrollbox]").dataset.more === "right",
    );
    assert.equal(await fits(), false);
    assert.equal(await box.locator("[data-edge=right]").isVisible(), true);
    await page.screenshot({ path: join(shots, "desktop-table-edge.png") });
    await box.evaluate((b) => (b.firstElementChild.scrollLeft = b.firstElementChild.scrollWidth));
    await page.waitForFunction(() => document.querySelector("main [data-scrollbox]").dataset.more === "left");
    assert.equal(await box.locator("[data-edge=left]").isVisible(), true);
    await context.close();
  });
});

it("logged no console error and no page error on any page", () => {
  // Signed out, the sign-in page's question who is signed in is answered 401; the browser
  // logs that answer, which the page expects.
  const unexpected = problems.filter((p) => !/status of 401 .* at http:[^ ]*\/login$/.test(p));
  assert.deepEqual(unexpected, []);
});
