// Starts what the browser tests and the console benchmark run against: a database of their
// own on the PostgreSQL server of ZV_TEST_DATABASE_URL, a real manager (ZV_MANAGER_BINARY)
// signing in static users, and Debian's chromium driven by playwright-core.
import { execFileSync, spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdtempSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";

export const USERS = {
  admin: { username: "ada", password: "ada-secret-1", name: "Ada Admin", admin: true },
  user: { username: "uma", password: "uma-secret-1", name: "", admin: false },
};

// Chromium's flags for this machine's closed network; playwright gives it a fresh profile.
const CHROMIUM_ARGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

function need(name) {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set`);
  return v;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

export function psql(url, sql) {
  execFileSync("psql", ["-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", url, "-c", sql], {
    stdio: ["ignore", "ignore", "inherit"],
  });
}

function withDatabase(url, db) {
  const u = new URL(url);
  u.pathname = "/" + db;
  return u.toString();
}

async function waitReady(base, proc, log) {
  const deadline = Date.now() + 30_000;
  while (Date.now() < deadline) {
    if (proc.exitCode !== null) throw new Error(`manager exited ${proc.exitCode}:\n${log()}`);
    try {
      const r = await fetch(base + "/readyz");
      if (r.ok) return;
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`manager not ready in 30 s:\n${log()}`);
}

// A manager on a fresh database; stop() ends it and drops the database. It signs in the static
// USERS, or nobody with { authMode: "off" }.
export async function startManager({ authMode = "static" } = {}) {
  const bin = need("ZV_MANAGER_BINARY");
  const server = need("ZV_TEST_DATABASE_URL");
  const db = "zv_browser_" + randomBytes(6).toString("hex");
  psql(server, `CREATE DATABASE ${db}`);
  const dir = mkdtempSync(join(tmpdir(), "zv-browser-"));
  const hash = (pw) =>
    execFileSync(bin, ["-hash-password"], { input: pw + "\n", env: { PATH: process.env.PATH } })
      .toString()
      .trim();
  const users = Object.values(USERS)
    .map(
      (u) =>
        `    - username: ${u.username}\n      name: "${u.name}"\n      admin: ${u.admin}\n` +
        `      password_hash: "${hash(u.password)}"\n`,
    )
    .join("");
  const port = await freePort();
  const config = join(dir, "manager.yaml");
  writeFileSync(
    config,
    `listen: 127.0.0.1:${port}\n` +
      `database:\n  url: "${withDatabase(server, db)}"\n` +
      `log:\n  level: warn\n` +
      `public_scheme: http\n` +
      // Each browser context sends a forwarded address of its own, so that the per-address
      // limits of sign-in and requests count per test, not for the whole run.
      `trusted_proxies: ["127.0.0.1"]\n` +
      (authMode === "off"
        ? `auth:\n  mode: "off"\n`
        : `auth:\n  mode: static\n  session_secret: "${randomBytes(24).toString("hex")}"\n` +
          `  static:\n${users}`),
  );
  let out = "";
  const proc = spawn(bin, [], {
    env: { PATH: process.env.PATH, CONFIG_PATH: config, ASAN_OPTIONS: process.env.ASAN_OPTIONS ?? "" },
    stdio: ["ignore", "pipe", "pipe"],
  });
  proc.stdout.on("data", (d) => (out += d));
  proc.stderr.on("data", (d) => (out += d));
  const base = `http://127.0.0.1:${port}`;
  try {
    await waitReady(base, proc, () => out);
  } catch (e) {
    proc.kill("SIGKILL");
    psql(server, `DROP DATABASE IF EXISTS ${db}`);
    throw e;
  }
  return {
    base,
    // The manager's own database, for tests that seed rows.
    databaseUrl: withDatabase(server, db),
    log: () => out,
    async stop() {
      if (proc.exitCode === null) {
        const done = new Promise((r) => proc.once("exit", r));
        proc.kill("SIGTERM");
        await done;
      }
      psql(server, `DROP DATABASE IF EXISTS ${db} WITH (FORCE)`);
    },
  };
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.ZV_CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: CHROMIUM_ARGS,
  });
}

let nextClient = 1;
// A browser context that the manager sees as a client address of its own.
export function newContext(browser, opts = {}) {
  const n = nextClient++;
  return browser.newContext({
    ...opts,
    extraHTTPHeaders: { "X-Forwarded-For": `198.51.100.${n}` },
  });
}

// Brings a link page's statistics section, the last section of the page, into view: the
// page loads its statistics only when the reader scrolls to them.
export async function scrollToStats(page) {
  await page.locator("main section").last().scrollIntoViewIfNeeded();
}

// Signs `user` in once in a context of its own and gives the browser state that holds its
// session cookie, for contexts that should start signed in.
export async function signedInState(browser, base, user) {
  const context = await newContext(browser);
  const page = await context.newPage();
  await page.goto(base + "/login");
  await page.getByLabel("Username").fill(user.username);
  await page.getByLabel("Password").fill(user.password);
  await page.getByRole("button", { name: "Sign in" }).click();
  await page.waitForURL("**/links");
  const state = await context.storageState();
  await context.close();
  return state;
}
