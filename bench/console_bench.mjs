// The console's weight and start: the bytes of the entry page's scripts (entry and shared
// chunks) and style sheet as the manager sends them and gzip-compressed, and the time from
// navigation to the sign-in page's first paint in headless chromium (median of runs).
//
//   ZV_MANAGER_BINARY=build/run/cmd/manager/manager ZV_TEST_DATABASE_URL=postgresql://… \
//     node bench/console_bench.mjs [runs]
import { gzipSync } from "node:zlib";
import { launchBrowser, newContext, startManager } from "../web/e2e/harness.mjs";

const runs = Number(process.argv[2] || 15);
const manager = await startManager();
const browser = await launchBrowser();
try {
  const index = await (await fetch(manager.base + "/")).text();
  const refs = [...index.matchAll(/(?:src|href)="(\/assets\/[^"]+)"/g)].map((m) => m[1]);
  let raw = 0;
  let gz = 0;
  for (const ref of refs) {
    const body = Buffer.from(await (await fetch(manager.base + ref)).arrayBuffer());
    raw += body.length;
    gz += gzipSync(body, { level: 9 }).length;
    console.log(`${ref}\t${body.length} B\t${gzipSync(body, { level: 9 }).length} B gzip`);
  }
  console.log(`entry page assets: ${refs.length} files, ${raw} B sent, ${gz} B gzip`);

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
} finally {
  await browser.close();
  await manager.stop();
}
