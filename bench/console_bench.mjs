// The console's weight and start: the bytes that the sign-in, links and a link's detail page
// (with its statistics and a map of 150 countries with clicks) fetch from the manager, sent
// as they are and in each encoding the manager keeps (and what chromium itself was sent);
// the time from navigation to the sign-in page's first paint in headless chromium (median of
// runs); and Lighthouse's mobile performance and accessibility scores of those three pages
// beside their limits, with the bytes of each first view, and the link page's once more on a
// screen tall enough for its statistics and map to be in the first view, so that their own
// cost counts (lighthouse@12.8.2 through npx from the npm registry, driving the system
// chromium; ZV_LIGHTHOUSE=0 leaves it out).
//
//   ZV_MANAGER_BINARY=build/run/cmd/manager/manager ZV_TEST_DATABASE_URL=postgresql://… \
//     [ZV_LIGHTHOUSE=0] node bench/console_bench.mjs [runs]
import { execFileSync } from "node:child_process";
import { createRequire } from "node:module";
import { mkdtempSync, readFileSync } from "node:fs";
import { request } from "node:http";
import { cpus, loadavg, tmpdir } from "node:os";
import { join } from "node:path";
import {
  launchBrowser,
  newContext,
  psql,
  scrollToStats,
  signedInState,
  startManager,
  USERS,
} from "../web/e2e/harness.mjs";

const runs = Number(process.argv[2] || 15);
const manager = await startManager();
const browser = await launchBrowser();

// The size of one raw answer for `path` with the given Accept-Encoding, and its encoding.
function sent(path, accept) {
  return new Promise((resolve, reject) => {
    const req = request(manager.base + path, { headers: { "Accept-Encoding": accept } }, (res) => {
      let n = 0;
      res.on("data", (c) => (n += c.length));
      res.on("end", () => resolve({ bytes: n, encoding: res.headers["content-encoding"] ?? "identity" }));
    });
    req.on("error", reject);
    req.end();
  });
}

// The console's own files that a page load fetches, and the bytes chromium was sent for them.
async function load(path, state, ready) {
  const context = await newContext(browser, { storageState: state });
  const page = await context.newPage();
  const files = new Map();
  page.on("requestfinished", async (r) => {
    const u = new URL(r.url());
    if (u.pathname.startsWith("/api/")) return;
    const sizes = await r.sizes();
    const res = await r.response();
    files.set(u.pathname, {
      body: sizes.responseBodySize,
      encoding: (await res?.headerValue("content-encoding")) ?? "identity",
    });
  });
  await page.goto(manager.base + path);
  if (path.startsWith("/links/")) await scrollToStats(page);
  await page.locator(ready).first().waitFor({ timeout: 60_000 });
  await page.waitForLoadState("networkidle");
  await context.close();
  return files;
}

async function weigh(what, files) {
  const totals = { identity: 0, gzip: 0, br: 0, chromium: 0 };
  const encodings = new Set();
  for (const [path, seen] of files) {
    // The entry page is asked for by its route; the file handler answers it with index.html.
    for (const [key, accept] of [
      ["identity", "identity"],
      ["gzip", "gzip"],
      ["br", "br, gzip"],
    ]) {
      totals[key] += (await sent(path, accept)).bytes;
    }
    totals.chromium += seen.body;
    encodings.add(seen.encoding);
  }
  const kb = (n) => (n / 1024).toFixed(1) + " KiB";
  console.log(
    `${what}: ${files.size} files; uncompressed ${kb(totals.identity)}, gzip ${kb(totals.gzip)}, ` +
      `brotli ${kb(totals.br)} (${((100 * totals.br) / totals.identity).toFixed(1)}%); ` +
      `chromium was sent ${kb(totals.chromium)} as ${[...encodings].sort().join("+")}`,
  );
}

// Lighthouse's mobile scores of a page beside their limits, or the reason it did not run.
function lighthouse(path, cookie, limit, flags = []) {
  const out = join(mkdtempSync(join(tmpdir(), "zv-lighthouse-")), "report.json");
  const args = [
    "--yes",
    "lighthouse@12.8.2",
    manager.base + path,
    "--quiet",
    "--only-categories=performance,accessibility",
    "--form-factor=mobile",
    "--output=json",
    `--output-path=${out}`,
    "--chrome-flags=--headless=new --no-sandbox --disable-gpu",
  ];
  if (cookie) args.push(`--extra-headers=${JSON.stringify({ Cookie: cookie })}`);
  args.push(...flags);
  try {
    execFileSync("npx", args, {
      stdio: ["ignore", "ignore", "inherit"],
      env: { ...process.env, CHROME_PATH: process.env.ZV_CHROMIUM || "/usr/bin/chromium" },
    });
  } catch (e) {
    return `not run: ${e.message.split("\n")[0]}`;
  }
  const report = JSON.parse(readFileSync(out, "utf8"));
  const audit = (id) => report.audits[id]?.displayValue ?? "";
  const score = (c) => Math.round(report.categories[c].score * 100);
  const failed = Object.values(report.audits)
    .filter((a) => a.score === 0 && report.categories.accessibility.auditRefs.some((r) => r.id === a.id))
    .map((a) => a.id);
  const bytes = report.audits["total-byte-weight"]?.numericValue ?? NaN;
  const fetched = (report.audits["network-requests"]?.details?.items ?? []).map((r) => r.url);
  const map = fetched.some((u) => /\/assets\/CountryMap-/.test(u)) ? "; the map in the first view" : "";
  return (
    `performance ${score("performance")} (limit ≥ ${limit}), accessibility ${score("accessibility")} ` +
    `(limit 100${failed.length ? `; failed: ${failed.join(", ")}` : ""}); ` +
    `FCP ${audit("first-contentful-paint")}, LCP ${audit("largest-contentful-paint")}, ` +
    `TBT ${audit("total-blocking-time")} (limit < 200 ms), first view ${(bytes / 1024).toFixed(1)} KiB ` +
    `as sent; text compression: ${audit("uses-text-compression") || "nothing to save"}${map}`
  );
}

// 150 two-letter codes of countries that the map draws, in the order of its outlines.
function drawnCountries(n) {
  const web = createRequire(new URL("../web/package.json", import.meta.url));
  const names = web("i18n-iso-countries");
  const topology = web("world-atlas/countries-110m.json");
  const codes = topology.objects.countries.geometries
    .map((g) => g.id && names.numericToAlpha2(g.id))
    .filter(Boolean);
  if (codes.length < n) throw new Error(`only ${codes.length} countries drawn`);
  return codes.slice(0, n).map((c) => c.toLowerCase());
}

try {
  psql(
    manager.databaseUrl,
    `INSERT INTO links (create_time, update_time, code, target_url, tracking) VALUES
       (now(), now(), 'b1', 'https://example.com/b1', 'full');
     INSERT INTO click_aggs (code, day, node, source, country, referrer, count, updated_at)
       SELECT 'b1', date_trunc('day', now() AT TIME ZONE 'UTC') AT TIME ZONE 'UTC', 'n1', 'event', c, '', 10 * n, now()
       FROM unnest(ARRAY[${drawnCountries(150)
         .map((c) => `'${c}'`)
         .join(",")}]) WITH ORDINALITY AS t(c, n);`,
  );
  const session = await signedInState(browser, manager.base, USERS.admin);
  console.log(
    `machine: ${cpus().length} cores, load average ${loadavg()
      .map((l) => l.toFixed(2))
      .join(" ")}`,
  );
  await weigh("sign-in page", await load("/login", undefined, 'button[type="submit"]'));
  await weigh("links page", await load("/links", session, "tbody tr"));
  await weigh("link detail page", await load("/links/b1", session, "path.zv-country-752"));

  const paints = [];
  const forms = [];
  for (let i = 0; i < runs; i++) {
    const context = await newContext(browser);
    // When the sign-in form first stands in the page, by the page's own clock.
    await context.addInitScript(() => {
      new MutationObserver((_, obs) => {
        if (document.querySelector('button[type="submit"]')) {
          window.__formAt = performance.now();
          obs.disconnect();
        }
      }).observe(document, { childList: true, subtree: true });
    });
    const page = await context.newPage();
    await page.goto(manager.base + "/login", { waitUntil: "load" });
    await page.getByRole("button", { name: "Sign in" }).waitFor();
    const fcp = await page.evaluate(
      () => performance.getEntriesByName("first-contentful-paint")[0]?.startTime ?? NaN,
    );
    paints.push(fcp);
    forms.push(await page.evaluate(() => window.__formAt));
    await context.close();
  }
  const report = (what, xs) => {
    xs.sort((a, b) => a - b);
    console.log(
      `${what}: median ${xs[Math.floor(xs.length / 2)].toFixed(1)} ms, ` +
        `min ${xs[0].toFixed(1)} ms, max ${xs[xs.length - 1].toFixed(1)} ms over ${runs} runs`,
    );
  };
  report("first contentful paint of /login", paints);
  report("sign-in form in the page", forms);

  // What the link page's statistics cost the reader who scrolls to them: the blocking time
  // (each long task's time beyond 50 ms) from the scroll until a second after the map is
  // drawn, on a phone's screen with the processor slowed four times as Lighthouse does.
  const blocked = [];
  for (let i = 0; i < Math.min(runs, 5); i++) {
    const context = await newContext(browser, { storageState: session, viewport: { width: 412, height: 823 } });
    await context.addInitScript(() => {
      window.__long = [];
      new PerformanceObserver((l) => l.getEntries().forEach((e) => window.__long.push([e.startTime, e.duration]))).observe({
        type: "longtask",
        buffered: true,
      });
    });
    const page = await context.newPage();
    const cdp = await context.newCDPSession(page);
    await cdp.send("Emulation.setCPUThrottlingRate", { rate: 4 });
    await page.goto(manager.base + "/links/b1");
    await page.waitForLoadState("networkidle");
    const from = await page.evaluate(() => performance.now());
    await scrollToStats(page);
    await page.locator("path.zv-country-752").waitFor({ timeout: 60_000 });
    await page.waitForTimeout(1000);
    const tasks = await page.evaluate(() => window.__long);
    blocked.push(tasks.filter(([t]) => t >= from).reduce((n, [, d]) => n + Math.max(0, d - 50), 0));
    await context.close();
  }
  report("blocking time from scrolling to the statistics of 150 countries to the map drawn, CPU 4× slower", blocked);

  if (process.env.ZV_LIGHTHOUSE !== "0") {
    const cookie = session.cookies.map((c) => `${c.name}=${c.value}`).join("; ");
    // The phone's screen that Lighthouse emulates, made tall enough to show the link page down
    // to its map.
    const tall = ["--screenEmulation.height=2400"];
    for (const [path, limit, flags, what] of [
      ["/login", 97],
      ["/links", 97],
      ["/links/b1", 90],
      ["/links/b1", 90, tall, " on a 412 × 2400 screen"],
    ]) {
      const scores = lighthouse(path, path === "/login" ? undefined : cookie, limit, flags);
      console.log(`Lighthouse mobile, ${path}${what ?? ""}: ${scores}`);
      console.log(`  load average ${loadavg()[0].toFixed(2)}`);
    }
  }
} finally {
  await browser.close();
  await manager.stop();
}
