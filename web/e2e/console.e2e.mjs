// The console in a real browser against a real manager: sign-in and out, route guards, the
// return after a 401, languages, the not-found page; no security-policy violation and no
// console error anywhere; a screenshot of every page.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { launchBrowser, newContext, startManager, USERS } from "./harness.mjs";

const shots = process.env.ZV_BROWSER_ARTEFACTS || join(process.cwd(), "browser-artefacts");
mkdirSync(shots, { recursive: true });

let manager;
let browser;
// Everything that went wrong on any page: console errors, uncaught errors, policy violations.
const problems = [];

before(async () => {
  manager = await startManager();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await manager?.stop();
});

// A page that counts "zv:unauthorized" events in window.__unauthorized and records problems.
async function openPage(opts) {
  const context = await newContext(browser, opts);
  await context.addInitScript(() => {
    window.__unauthorized = 0;
    window.__violations = [];
    window.addEventListener("zv:unauthorized", () => window.__unauthorized++);
    document.addEventListener("securitypolicyviolation", (e) =>
      window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`),
    );
  });
  const page = await context.newPage();
  page.on("console", (m) => {
    if (m.type() === "error") problems.push(`console: ${m.text()} at ${page.url()}`);
  });
  page.on("pageerror", (e) => problems.push(`page error: ${e.message} at ${page.url()}`));
  return { context, page };
}

async function checkViolations(page) {
  const v = await page.evaluate(() => window.__violations);
  assert.deepEqual(v, [], `policy violations at ${page.url()}`);
}

async function signIn(page, user) {
  await page.getByLabel("Username").fill(`  ${user.username} `);
  await page.getByLabel("Password").fill(user.password);
  await page.getByRole("button", { name: "Sign in" }).click();
}

const heading = (page) => page.getByRole("heading", { level: 1 });

describe("console", () => {
  it("shows the sign-in page on a first load without a session, without a sign-out event", async () => {
    const { context, page } = await openPage();
    await page.goto(manager.base + "/links?q=x");
    await page.waitForURL("**/login");
    await assert.doesNotReject(heading(page).filter({ hasText: "Sign in" }).waitFor());
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("name")), "username");
    assert.equal(await page.evaluate(() => window.__unauthorized), 0);
    await page.screenshot({ path: join(shots, "login.png"), fullPage: true });
    await checkViolations(page);
    await context.close();
  });

  it("refuses a wrong password with the API's error text", async () => {
    const { context, page } = await openPage();
    await page.goto(manager.base + "/login");
    await signIn(page, { ...USERS.admin, password: "wrong" });
    await page.getByRole("alert").filter({ hasText: "Wrong username or password" }).waitFor();
    assert.match(page.url(), /\/login$/);
    await context.close();
  });

  it("says that sign-in is switched off when the manager answers the sign-in with 404", async () => {
    // The 404's code is "not_found", whose own text ("Not found") would tell the user nothing.
    const off = await startManager({ authMode: "off" });
    try {
      const { context, page } = await openPage();
      await page.goto(off.base + "/links");
      await page.waitForURL("**/login");
      await signIn(page, USERS.admin);
      await page
        .getByRole("alert")
        .filter({
          hasText: "Login is disabled on this manager (auth.mode = off). Use an API token instead.",
        })
        .waitFor();
      assert.match(page.url(), /\/login$/);
      await checkViolations(page);
      await context.close();
    } finally {
      await off.stop();
    }
  });

  it("signs an administrator in, shows every page's frame, and signs out", async () => {
    const { context, page } = await openPage({ viewport: { width: 1280, height: 800 } });
    await page.goto(manager.base + "/");
    await page.waitForURL("**/login");
    await signIn(page, USERS.admin);
    await page.waitForURL("**/links");
    const nav = page.getByRole("navigation").first();
    for (const name of ["Links", "Statistics", "API tokens", "Nodes"]) {
      await nav.getByRole("link", { name }).waitFor();
    }
    await page.getByText("Signed in as Ada Admin").waitFor();

    const pages = [
      ["/links", "Links", "links"],
      ["/links/new", "New short link", "links-new"],
      ["/stats", "Statistics", "stats"],
      ["/tokens", "API tokens", "tokens"],
      ["/nodes", "Redirect nodes", "nodes"],
      ["/no/such/page", "Page not found", "not-found"],
    ];
    for (const [path, title, shot] of pages) {
      await page.goto(manager.base + path);
      await heading(page).filter({ hasText: title }).waitFor();
      await page.screenshot({ path: join(shots, `${shot}.png`), fullPage: true });
      await checkViolations(page);
    }
    // The not-found page leads back to the links.
    await page.getByRole("main").getByRole("link", { name: "Links" }).click();
    await page.waitForURL("**/links");

    // A link that does not exist: the detail page's read fails with the API's text.
    await page.goto(manager.base + "/links/nosuchcode");
    await page.getByRole("alert").filter({ hasText: "Not found" }).waitFor();
    await page.screenshot({ path: join(shots, "link-detail.png"), fullPage: true });

    await page.getByRole("button", { name: "Sign out" }).click();
    await page.waitForURL("**/login");
    await page.goto(manager.base + "/links");
    await page.waitForURL("**/login");
    await context.close();
  });

  it("returns to the remembered path and query after a 401 while working", async () => {
    const { context, page } = await openPage();
    await page.goto(manager.base + "/login");
    await signIn(page, USERS.admin);
    await page.waitForURL("**/links");
    // The session ends behind the console's back; the next call answers 401.
    await context.clearCookies();
    await page.evaluate(() => {
      history.pushState({}, "", "/links/abc?tab=stats");
      dispatchEvent(new PopStateEvent("popstate"));
    });
    await page.waitForURL("**/login");
    assert.ok((await page.evaluate(() => window.__unauthorized)) >= 1);
    await signIn(page, USERS.admin);
    await page.waitForURL((u) => u.pathname === "/links/abc" && u.search === "?tab=stats");
    await context.close();
  });

  it("gives a non-administrator no token or node links and the forbidden text at /tokens", async () => {
    const { context, page } = await openPage({ viewport: { width: 500, height: 800 } });
    await page.goto(manager.base + "/login");
    await signIn(page, USERS.user);
    await page.waitForURL("**/links");
    // On a narrow screen the navigation and the signed-in line are in the bar's menu.
    await page.getByRole("button", { name: "Menu" }).click();
    // A user without a name is shown by user name.
    await page.getByText("Signed in as uma").waitFor();
    const nav = page.getByRole("navigation").first();
    await nav.getByRole("link", { name: "Links" }).waitFor();
    assert.equal(await nav.getByRole("link", { name: "API tokens" }).count(), 0);
    assert.equal(await nav.getByRole("link", { name: "Nodes" }).count(), 0);
    await page.screenshot({ path: join(shots, "links-narrow.png"), fullPage: true });
    for (const path of ["/tokens", "/nodes"]) {
      await page.goto(manager.base + path);
      await page.getByText("You do not have access to this page.").waitFor();
    }
    await page.screenshot({ path: join(shots, "forbidden.png"), fullPage: true });
    await checkViolations(page);
    await context.close();
  });

  it("switches to Swedish and back, across a reload", async () => {
    const { context, page } = await openPage({ locale: "en-US" });
    await page.goto(manager.base + "/login");
    await signIn(page, USERS.admin);
    await page.waitForURL("**/links");
    assert.equal(await page.evaluate(() => localStorage.getItem("zv.lang")), "en");
    await page.getByRole("combobox", { name: "Language" }).selectOption("sv");
    await heading(page).filter({ hasText: "Länkar" }).waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem("zv.lang")), "sv");
    assert.equal(await page.evaluate(() => document.documentElement.lang), "sv");
    await page.reload();
    await heading(page).filter({ hasText: "Länkar" }).waitFor();
    await page.getByText("Inloggad som Ada Admin").waitFor();
    assert.equal(await page.evaluate(() => document.documentElement.lang), "sv");
    await page.screenshot({ path: join(shots, "links-sv.png"), fullPage: true });
    await page.getByRole("combobox", { name: "Språk" }).selectOption("en");
    await heading(page).filter({ hasText: "Links" }).waitFor();
    await page.reload();
    await heading(page).filter({ hasText: "Links" }).waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem("zv.lang")), "en");
    await context.close();
  });

  it("takes a Swedish browser's language at the first visit", async () => {
    const { context, page } = await openPage({ locale: "sv-SE" });
    await page.goto(manager.base + "/login");
    await heading(page).filter({ hasText: "Logga in" }).waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem("zv.lang")), "sv");
    await context.close();
  });

  it("logged no console error and no page error anywhere", () => {
    // The sign-in read's 401 and the missing link's 404 are answers the console expects;
    // the browser still logs failed loads of resources, so only those two are let through.
    const unexpected = problems.filter(
      (p) => !/Failed to load resource: the server responded with a status of (401|404)/.test(p),
    );
    assert.deepEqual(unexpected, []);
  });
});
