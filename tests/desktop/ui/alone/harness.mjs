// Page-alone tests: the page's own files served over loopback HTTP with the
// program's security headers, the program's end of the bridge over a
// stand-in channel, and Debian's headless chromium driven by playwright-core.
import assert from "node:assert/strict";
import http from "node:http";
import { createRequire } from "node:module";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
const DIST = path.resolve(here, "../../../../frontend/dist");
const TYPES = { ".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8", ".css": "text/css; charset=utf-8", ".svg": "image/svg+xml", ".ico": "image/vnd.microsoft.icon" };
export const CSP = "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

const FAKE_RUNTIME = fs.readFileSync(path.join(here, "fake-runtime.js"), "utf8");
const CHANNEL = fs.readFileSync(path.resolve(here, "../../../../src/desktop/channel.js"), "utf8");

export async function serve() {
  const srv = http.createServer((req, res) => {
    const url = new URL(req.url, "http://x");
    let file = url.pathname === "/" ? "/index.html" : url.pathname;
    let full = path.join(DIST, path.normalize(file));
    if (!full.startsWith(DIST)) full = "";
    res.setHeader("content-security-policy", CSP);
    res.setHeader("x-content-type-options", "nosniff");
    res.setHeader("referrer-policy", "no-referrer");
    res.setHeader("cache-control", "no-store");
    if (!full || !fs.existsSync(full) || fs.statSync(full).isDirectory()) {
      res.statusCode = 404;
      res.end();
      return;
    }
    res.setHeader("content-type", TYPES[path.extname(full)] || "application/octet-stream");
    res.end(fs.readFileSync(full));
  });
  await new Promise((r) => srv.listen(0, "127.0.0.1", r));
  return { origin: `http://127.0.0.1:${srv.address().port}`, close: () => new Promise((r) => srv.close(r)) };
}

export async function launch() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    args: ["--no-sandbox", "--disable-gpu"],
  });
}

export const SIGNED_OUT = {
  version: "0.1.2", serverUrl: "http://127.0.0.1:8787", serverLocked: false, authMode: "dev", online: true,
  connectError: null, account: null, graph: "none", files: "unknown",
  limits: { chunkSize: 4194304, maxFileBytes: 0, maxBoxBytes: 0, maxExpiryDays: 30 },
};
export const ANNA = { email: "anna@zelvo.test", name: "Anna de Vries", tenantId: "t1" };
export const SIGNED_IN = { ...SIGNED_OUT, account: ANNA };
export const reply = (value, error = null) => ({ value, error });
export const err = (code, message, retryable = false) => reply(null, { code, message, retryable });

export function job(id, state, sentBytes, size, extra = {}) {
  return { id, boxId: "b1", name: `${id}.bin`, size, sentBytes, source: "local", path: `/tmp/${id}.bin`, state, wait: "", error: null, addedAt: "2026-12-31T10:00:00Z", ...extra };
}

export function answers(over = {}) {
  return {
    Info: { version: "0.1.2", platform: "linux", dev: true, explorerMenu: false, simulate: false, fatal: null },
    TakeNotices: [],
    Settings: { explorerMenu: true, closeToTray: true, trayHintShown: false },
    DesktopSettings: { notifications: true, autostart: false },
    Status: reply(SIGNED_OUT),
    Reconnect: reply(SIGNED_OUT),
    Jobs: reply([]),
    Offers: reply([]),
    ListBoxes: reply([]),
    ...over,
  };
}

// A fresh page with the given scenario; resolves once the page's start
// has run as far as `ready` (a selector) shows.
export async function open(browser, origin, scenario, ready = "main h1") {
  const context = await browser.newContext({ viewport: { width: 980, height: 740 }, timezoneId: "Europe/Amsterdam", locale: "nl-NL" });
  const page = await context.newPage();
  const problems = [];
  page.on("console", (m) => { if (m.type() === "error") problems.push(m.text()); });
  page.on("pageerror", (e) => problems.push(String(e)));
  await page.addInitScript((s) => { window.__fakeScenario = s; }, scenario);
  // The program's own end of the bridge over the stand-in channel, here in
  // the page's world (the program runs it in a world of its own).
  if (!scenario.noTransport) {
    await page.addInitScript({ content: `const ZELVO_ORIGIN = ${JSON.stringify(origin)};\n${FAKE_RUNTIME}\n${CHANNEL}` });
  }
  await page.goto(origin + "/");
  if (ready) await page.locator(ready).first().waitFor();
  return { page, problems, close: () => context.close() };
}

// Waits until `probe` (run in node) gives a truthy value.
export async function until(probe, every = 20) {
  for (;;) {
    const v = await probe();
    if (v) return v;
    await new Promise((r) => setTimeout(r, every));
  }
}

export const methods = (page) => page.evaluate(() => window.fake.methods());
export const callsOf = (page, m) => page.evaluate((m) => window.fake.calls.filter((c) => c[0] === m).map((c) => c[1]), m);
export const emit = (page, name, data) => page.evaluate(([n, d]) => window.fake.emit(n, d), [name, data]);

const AXE = fs.readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");
const SHOTS = process.env.ZELVO_SCREENSHOTS;

// Colours move in a short transition; axe and the screenshots must see
// where they end.
const settle = (page) => page.evaluate(async () => {
  await Promise.all(document.getAnimations().map((a) => a.finished.catch(() => {})));
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
});

// What a bar that stays in sight (sticky, fixed, or the view's action bar)
// covers: the rows' status and progress lines and the form fields whose
// visible part (within every scrolling box around them and the window)
// meets a bar's box. A modal dialog covers the page on purpose and is no
// bar; the sticky buttons inside it are. Returns "name: what" per fault.
export const underBars = (page) => page.evaluate(() => {
  const shown = (e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== "hidden";
  const bars = [...document.querySelectorAll("body *")].filter((e) => e.tagName !== "DIALOG" && shown(e)
    && (["sticky", "fixed"].includes(getComputedStyle(e).position) || e.classList.contains("action-bar")));
  const meet = (a, b) => ({ top: Math.max(a.top, b.top), left: Math.max(a.left, b.left), bottom: Math.min(a.bottom, b.bottom), right: Math.min(a.right, b.right) });
  const some = (r) => r.bottom - r.top > 0.5 && r.right - r.left > 0.5;
  const visible = (e) => {
    let r = meet(e.getBoundingClientRect(), { top: 0, left: 0, bottom: innerHeight, right: innerWidth });
    for (let a = e.parentElement; a && a !== document.documentElement; a = a.parentElement) {
      const s = getComputedStyle(a);
      if (s.overflowX !== "visible" || s.overflowY !== "visible") r = meet(r, a.getBoundingClientRect());
    }
    return r;
  };
  const items = [...document.querySelectorAll(".file-row .job-status, .file-row .job-progress, .field")].filter(shown);
  const faults = [];
  for (const item of items) {
    const v = visible(item);
    if (!some(v)) continue;
    for (const bar of bars) {
      if (bar.contains(item) || item.contains(bar)) continue;
      if (some(meet(v, bar.getBoundingClientRect()))) {
        const owner = item.closest("[data-file], .file-row, .field");
        faults.push(`${(owner.querySelector(".job-name, label")?.textContent ?? "").trim()}: ${item.className} under ${bar.className || bar.tagName}`);
      }
    }
  }
  return faults;
});

// The page as it is now, at the full and the minimum window size, light and
// dark: no axe violation, nothing wider than the window, and a screenshot.
export async function look(page, name) {
  for (const [w, h] of [[980, 740], [560, 480]]) {
    await page.setViewportSize({ width: w, height: h });
    for (const scheme of ["light", "dark"]) {
      await page.emulateMedia({ colorScheme: scheme });
      await settle(page);
      await page.evaluate(AXE);
      const violations = await page.evaluate(async () => (await window.axe.run(document, { resultTypes: ["violations"] }))
        .violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`));
      assert.deepEqual(violations, [], `axe on ${name} ${w}x${h} ${scheme}`);
      const [sw, iw] = await page.evaluate(() => [document.documentElement.scrollWidth, innerWidth]);
      assert.ok(sw <= iw, `${name} ${w}x${h}: ${sw} wide in ${iw}`);
      // A pane that scrolls hides what is too wide from the check above.
      assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll(".pane")].filter((p) => p.scrollWidth > p.clientWidth).length), 0, `${name} ${w}x${h}: a pane wider than the window`);
      assert.deepEqual(await underBars(page), [], `${name} ${w}x${h} ${scheme}: covered by a bar`);
      if (SHOTS) {
        fs.mkdirSync(SHOTS, { recursive: true });
        await page.screenshot({ path: path.join(SHOTS, `alone-${name}-${w}x${h}-${scheme}.png`) });
      }
    }
  }
}
