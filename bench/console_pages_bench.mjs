// The console's pages on a full catalog: with 10,000 links in the database, the time from
// navigation to the links page's first rows, and the statistics of a link with clicks from
// many countries up to a drawn world map, in headless chromium (median of runs).
//
//   ZV_MANAGER_BINARY=build/run/cmd/manager/manager ZV_TEST_DATABASE_URL=postgresql://… \
//     node bench/console_pages_bench.mjs [runs]
import { launchBrowser, scrollToStats, newContext, psql, signedInState, startManager, USERS } from "../web/e2e/harness.mjs";

const runs = Number(process.argv[2] || 10);
const manager = await startManager();
const browser = await launchBrowser();
try {
  psql(
    manager.databaseUrl,
    `INSERT INTO links (create_time, update_time, code, target_url, title, tracking)
       SELECT now() - i * interval '1 second', now(), 'b' || i, 'https://example.com/p/' || i, 'Page ' || i, 'full'
       FROM generate_series(1, 10000) AS i;
     INSERT INTO click_aggs (code, day, node, source, country, referrer, count, updated_at)
       SELECT 'b1', date_trunc('day', now() AT TIME ZONE 'UTC') AT TIME ZONE 'UTC' - (i % 30) * interval '1 day',
              'n1', 'event', c, 'r' || i, i, now()
       FROM generate_series(1, 300) AS i,
            unnest(ARRAY['se','us','de','fr','br','in','cn','jp','au','za','ru','fj','ca','mx','ar']) AS c;`,
  );
  const session = await signedInState(browser, manager.base, USERS.admin);

  const measure = async (path, selector) => {
    const context = await newContext(browser, { storageState: session, viewport: { width: 1280, height: 900 } });
    const page = await context.newPage();
    const start = Date.now();
    await page.goto(manager.base + path, { waitUntil: "commit" });
    if (path.startsWith("/links/")) await scrollToStats(page);
    await page.locator(selector).first().waitFor({ timeout: 60_000 });
    const ms = Date.now() - start;
    await context.close();
    return ms;
  };
  const report = (what, xs) => {
    xs.sort((a, b) => a - b);
    console.log(
      `${what}: median ${xs[Math.floor(xs.length / 2)]} ms, min ${xs[0]} ms, max ${xs[xs.length - 1]} ms over ${xs.length} runs`,
    );
  };
  const rows = [];
  const maps = [];
  for (let i = 0; i < runs; i++) {
    rows.push(await measure("/links", "tbody tr[data-code]"));
    maps.push(await measure("/links/b1", "path.zv-country-752"));
  }
  report("links page, 10,000 links: navigation to first rows", rows);
  report("link statistics, 15 countries: navigation to drawn map", maps);
} finally {
  await browser.close();
  await manager.stop();
}
