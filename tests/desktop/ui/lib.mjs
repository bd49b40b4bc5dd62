// Helpers of the in-program tests: the real zelvo-desktop under Xvfb, the
// real development service, and playwright-core over the program's own
// DevTools port. Every wait waits for an event (a line, a window, a file,
// a process end); one that never comes fails after WAIT_MS with what it
// saw, well before CTest's limit for the whole run.
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { after } from "node:test";
import { chromium } from "playwright-core";
import { startProxy } from "./cdp-proxy.mjs";

// Programs and services a test started and has not stopped. A test that
// throws before its try leaves them running, and their pipes would keep the
// file's process (and with it the whole run) alive until CTest's limit:
// once the file's tests are over, whatever is left is stopped.
const unstopped = new Set();
after(async () => {
  for (const x of [...unstopped]) await x.stop().catch(() => {});
});

export const BIN = process.env.ZELVO_DESKTOP_BIN;
export const NOPAGE_BIN = process.env.ZELVO_DESKTOP_NOPAGE_BIN;
export const DEVSERVER_BIN = process.env.ZELVO_DEVSERVER_BIN;
export const TRAY_DISPLAY = process.env.ZELVO_TRAY_DISPLAY;      // Xvfb with trayer
export const BARE_DISPLAY = process.env.ZELVO_BARE_DISPLAY;      // Xvfb without a tray
export const XCLOSE = process.env.ZELVO_XCLOSE_BIN;
export const XDROP = process.env.ZELVO_XDROP_BIN;
export const SHOTS = process.env.ZELVO_SCREENSHOTS;

// How long one wait may last before it counts as one that never ends: far
// beyond what any state takes to come on a loaded machine, far below the
// 900 s CTest gives the whole run. ZELVO_UI_WAIT_SECONDS widens it.
export const WAIT_MS = 1000 * Number(process.env.ZELVO_UI_WAIT_SECONDS || 180);

// The server address of a program that has not been told its own: https on
// a loopback port, so that no development service on this machine (one of
// scripts/run.sh on 127.0.0.1:8787, another test's) can answer in its place.
export const UNANSWERED = "https://127.0.0.1:9";

// Waits until `probe` gives a truthy value, looking again after every
// `every` ms. A wait that does not end within WAIT_MS fails, naming the
// probe and the last value it gave.
export async function until(probe, every = 100) {
  const end = Date.now() + WAIT_MS;
  for (;;) {
    const v = await probe();
    if (v) return v;
    if (Date.now() > end) {
      throw new Error(`no end after ${WAIT_MS / 1000} s waiting for ${String(probe).slice(0, 300)}; it last gave ${JSON.stringify(v)}`);
    }
    await new Promise((r) => setTimeout(r, every));
  }
}

export function tmpdir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

export async function freePort() {
  const srv = net.createServer();
  await new Promise((r) => srv.listen(0, "127.0.0.1", r));
  const port = srv.address().port;
  await new Promise((r) => srv.close(r));
  return port;
}

// A private home for one program: configuration (data directory) and
// runtime folder (single-instance socket). Its configuration file names
// `server`, by default an address where nothing can answer: a program
// under test talks only to the service its test gives it.
export function newHome({ server = UNANSWERED } = {}) {
  const root = tmpdir("zelvo-ui-");
  for (const d of ["config", "run", "bin"]) fs.mkdirSync(path.join(root, d), { mode: 0o700 });
  fs.mkdirSync(path.join(root, "config", "Zelvo"), { mode: 0o700 });
  fs.writeFileSync(path.join(root, "config", "Zelvo", "config.json"), JSON.stringify({ v: 1, serverUrl: server }), { mode: 0o600 });
  // The system browser of the tests: records what it was asked to open.
  const opened = path.join(root, "opened.txt");
  fs.writeFileSync(path.join(root, "bin", "xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`, { mode: 0o755 });
  return { root, config: path.join(root, "config"), run: path.join(root, "run"), bin: path.join(root, "bin"), opened };
}

export function exited(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve({ code: child.exitCode, signal: child.signalCode });
  return new Promise((r) => child.once("exit", (code, signal) => r({ code, signal })));
}

// Starts zelvo-desktop; with `devtools` the DevTools port is opened and
// `page()` connects playwright to the program's page.
// `server` names the service of a new home (see newHome).
export async function startProgram({ home, server, display = TRAY_DISPLAY, args = [], devtools = true, bin = BIN, env: extraEnv = {} } = {}) {
  home ??= newHome({ server });
  const port = devtools ? await freePort() : 0;
  const env = {
    ...process.env,
    DISPLAY: display,
    XDG_CONFIG_HOME: home.config,
    XDG_RUNTIME_DIR: home.run,
    PATH: `${home.bin}:${process.env.PATH}`,
    ...extraEnv,
  };
  if (devtools) env.QTWEBENGINE_REMOTE_DEBUGGING = `127.0.0.1:${port}`;
  const child = spawn(bin, args, { env, stdio: ["ignore", "pipe", "pipe"] });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  child.stdout.on("data", () => {});
  const prog = {
    child, home, port, env,
    stderr: () => stderr,
    exited: () => exited(child),
    async browserWs() {
      return until(async () => {
        if (child.exitCode !== null) throw new Error(`zelvo-desktop ended: ${stderr}`);
        try {
          const r = await fetch(`http://127.0.0.1:${port}/json/version`);
          return (await r.json()).webSocketDebuggerUrl;
        } catch { return null; }
      }, 100);
    },
    async page() {
      const ws = await prog.browserWs();
      prog.proxy = await startProxy(ws);
      prog.browser = await chromium.connectOverCDP(prog.proxy.url);
      const pg = await until(() => prog.browser.contexts().flatMap((c) => c.pages())[0], 50);
      // Waits end with their event; one that never comes fails with the
      // locator it waited for, long before CTest ends the whole run.
      pg.setDefaultTimeout(WAIT_MS);
      pg.setDefaultNavigationTimeout(WAIT_MS);
      return pg;
    },
    // The X window of the main window, once it is mapped.
    async window() {
      return until(() => mainWindow(display, child.pid));
    },
    async stop() {
      unstopped.delete(prog);
      if (process.env.ZELVO_UI_VERBOSE) console.log(`zelvo-desktop ${child.pid} said:\n${stderr}`);
      if (prog.browser) await prog.browser.close().catch(() => {});
      if (prog.proxy) await prog.proxy.close();
      if (child.exitCode === null && child.signalCode === null) {
        child.kill("SIGTERM");
        await exited(child);
      }
    },
  };
  unstopped.add(prog);
  return prog;
}

// The page's bridge (the web channel) as its start module leaves it for
// tests in a development build: window.zelvoBridge, with call(method,
// ...args) giving the JSON answer and on(event, handler).
export async function bridgeReady(page) {
  await until(() => page.evaluate(() => !!window.zelvoBridge).catch(() => false));
}

// Calls a bridge method from inside the page and gives the JSON answer.
export async function call(page, method, ...args) {
  await bridgeReady(page);
  return page.evaluate(([m, a]) => window.zelvoBridge.call(m, ...a), [method, args]);
}

// A visible X window whose name matches `re` and that belongs to `pid`.
export function findWindow(display, re, pid) {
  let out = "";
  try {
    out = execFileSync("xdotool", ["search", "--onlyvisible", "--name", re], { env: { ...process.env, DISPLAY: display } }).toString();
  } catch { return null; }
  for (const id of out.split("\n").filter(Boolean)) {
    if (pid === undefined) return id;
    try {
      const p = execFileSync("xdotool", ["getwindowpid", id], { env: { ...process.env, DISPLAY: display } }).toString().trim();
      if (Number(p) === pid) return id;
    } catch { /* a window without a pid */ }
  }
  return null;
}

// The main window when it is visible: named "Zelvo" like the tray icon
// and the menu, but at least its minimum size.
export function mainWindow(display, pid) {
  let out = "";
  try {
    out = execFileSync("xdotool", ["search", "--onlyvisible", "--name", "^Zelvo$"], { env: { ...process.env, DISPLAY: display } }).toString();
  } catch { return null; }
  for (const id of out.split("\n").filter(Boolean)) {
    try {
      const env = { ...process.env, DISPLAY: display };
      if (Number(execFileSync("xdotool", ["getwindowpid", id], { env }).toString().trim()) !== pid) continue;
      const m = execFileSync("xdotool", ["getwindowgeometry", id], { env }).toString().match(/Geometry: (\d+)x(\d+)/);
      if (m && Number(m[1]) >= 560 && Number(m[2]) >= 480) return id;
    } catch { /* gone meanwhile */ }
  }
  return null;
}

// The visible windows of a process.
export function windowsOf(display, pid) {
  try {
    return execFileSync("xdotool", ["search", "--onlyvisible", "--pid", String(pid), "--name", ""], { env: { ...process.env, DISPLAY: display } })
      .toString().split("\n").filter(Boolean);
  } catch { return []; }
}

export function xdo(display, ...args) {
  return execFileSync("xdotool", args, { env: { ...process.env, DISPLAY: display } }).toString();
}

// The program's tray icon: its window inside trayer's panel.
export function trayIcon(display, pid) {
  const tree = execFileSync("xwininfo", ["-root", "-tree"], { env: { ...process.env, DISPLAY: display } }).toString();
  const lines = tree.split("\n");
  const panel = lines.findIndex((l) => /"panel": \("panel" "trayer"\)/.test(l));
  if (panel < 0) return null;
  for (const l of lines.slice(panel + 1)) {
    const m = l.match(/^\s+(0x[0-9a-f]+) "Zelvo": \("zelvo-desktop" "Zelvo"\)/);
    if (m) {
      try {
        const p = execFileSync("xdotool", ["getwindowpid", m[1]], { env: { ...process.env, DISPLAY: display } }).toString().trim();
        if (pid === undefined || Number(p) === pid) return m[1];
      } catch { if (pid === undefined) return m[1]; }
    }
    if (/^\s{5}0x/.test(l)) break;  // the next top-level window
  }
  return null;
}

export function screenshot(display, windowId, name) {
  if (!SHOTS) return;
  fs.mkdirSync(SHOTS, { recursive: true });
  execFileSync("import", ["-window", windowId, path.join(SHOTS, name)], { env: { ...process.env, DISPLAY: display } });
}

// The real development service on a free loopback port.
export async function startDevserver(extra = []) {
  const data = tmpdir("zelvo-ui-dev-");
  let addr = "127.0.0.1:0";
  const spawnOne = async () => {
    const child = spawn(DEVSERVER_BIN, ["--data", data, "--addr", addr, "--quiet", ...extra], { stdio: ["ignore", "pipe", "inherit"] });
    const rl = readline.createInterface({ input: child.stdout });
    const origin = await new Promise((resolve, reject) => {
      rl.once("line", (l) => resolve(l.trim()));
      child.once("exit", (c) => reject(new Error(`zelvo-devserver ended with ${c}`)));
    });
    addr = new URL(origin).host;
    return { child, origin };
  };
  const first = await spawnOne();
  const dev = {
    origin: first.origin, child: first.child, data,
    async faults(doc) {
      const r = await fetch(`${dev.origin}/_dev/faults`, { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(doc) });
      if (!r.ok) throw new Error(`faults: ${r.status}`);
    },
    // Ends it at once, as a crash or a lost network would.
    async kill() {
      if (dev.child.exitCode === null && dev.child.signalCode === null) {
        dev.child.kill("SIGKILL");
        await exited(dev.child);
      }
    },
    // Starts it again on the same port and data.
    async again() {
      dev.child = (await spawnOne()).child;
    },
    async stop() {
      unstopped.delete(dev);
      if (dev.child.exitCode === null && dev.child.signalCode === null) {
        dev.child.kill("SIGTERM");
        await exited(dev.child);
      }
      fs.rmSync(data, { recursive: true, force: true });
    },
  };
  unstopped.add(dev);
  return dev;
}

// The web engine's helper processes of a program (its descendants).
export function descendants(pid) {
  const out = [];
  const children = (p) => {
    try {
      return fs.readFileSync(`/proc/${p}/task/${p}/children`, "utf8").split(" ").filter(Boolean).map(Number);
    } catch { return []; }
  };
  const walk = (p) => { for (const c of children(p)) { out.push(c); walk(c); } };
  walk(pid);
  return out;
}

export function alive(pid) {
  try {
    process.kill(pid, 0);
    const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
    return !/\) Z /.test(stat);
  } catch { return false; }
}

// Opens the tray menu with a right click on the icon and gives its window
// once it shows.
export async function openTrayMenu(display, pid) {
  const icon = await until(() => trayIcon(display, pid));
  const before = new Set(windowsOf(display, pid));
  // The pointer comes in from elsewhere, as a person's would. Right after
  // the window was brought back from the tray, Qt now and then lets the
  // first click on the icon pass without a menu; the click is then made
  // again (what a person does too), never more often than every 3 s, so a
  // menu that is merely slow to show is not clicked away.
  let last = 0;
  return until(() => {
    const menu = windowsOf(display, pid).find((w) => !before.has(w));
    if (menu) return menu;
    if (Date.now() - last >= 3000) {
      last = Date.now();
      xdo(display, "mousemove", "600", "800");
      xdo(display, "mousemove", "--window", icon, "8", "8", "click", "3");
    }
    return null;
  });
}

// Chooses a menu entry with the keyboard (the menu holds the keyboard) and
// waits until the menu has gone.
export async function chooseFromMenu(display, pid, menu, keys) {
  xdo(display, "key", "--delay", "30", ...keys);
  await until(() => !windowsOf(display, pid).includes(menu));
}

// A signed-in program with one upload that keeps running: the service's
// storage answers 503 with a long Retry-After, so the job stays active or
// waiting until the test ends it.
export async function withRunningUpload(prog, page, dev) {
  const ok = (r, what) => { if (r.error) throw new Error(`${what}: ${JSON.stringify(r.error)}`); return r.value; };
  ok(await call(page, "SetServer", dev.origin), "SetServer");
  ok(await call(page, "SignInDev", "anna@zelvo.test"), "SignInDev");
  await dev.faults({ seed: 1, faults: [{ route: "storage.*", status: 503, retryAfter: "3600" }] });
  const expires = new Date(Date.now() + 7 * 86400e3).toISOString().replace(/\.\d{3}Z$/, "Z");
  const box = ok(await call(page, "CreateBox", { recipientEmail: "bob@zelvo.test", expiresAt: expires, description: "" }), "CreateBox");
  const file = path.join(prog.home.root, "verslag.bin");
  fs.writeFileSync(file, Buffer.alloc(6 * 1024 * 1024, 7));
  const offer = ok(await call(page, "OfferPaths", "dialog", [file]), "OfferPaths");
  ok(await call(page, "AcceptOffer", offer.id, box.id), "AcceptOffer");
  return box;
}

// Keeps the latest "zelvo:totals" event in the page.
export async function watchTotals(page) {
  await bridgeReady(page);
  await page.evaluate(() => { window.zelvoBridge.on("zelvo:totals", (t) => { window.lastTotals = t; }); });
}
export function totalsWhere(page, pred) {
  return until(async () => {
    const t = await page.evaluate(() => window.lastTotals || null);
    return t && pred(t) ? t : null;
  });
}

// The view on screen at the full and the minimum window size, light and
// dark: no axe violation, and a whole-page screenshot of each
// (views-NAME-WxH-SCHEME.png). Ends at the full size in the light scheme.
export async function checkView(page, win, name) {
  const { createRequire } = await import("node:module");
  const axe = fs.readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");
  const painted = () => page.evaluate(async () => {
    await Promise.all(document.getAnimations().map((a) => a.finished.catch(() => {})));
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  });
  const resize = async (w, h) => {
    xdo(TRAY_DISPLAY, "windowsize", win, String(w), String(h));
    await until(async () => (await page.evaluate(() => [innerWidth, innerHeight])).join("x") === `${w}x${h}`);
  };
  for (const [w, h] of [[980, 740], [560, 480]]) {
    await resize(w, h);
    for (const scheme of ["light", "dark"]) {
      await page.emulateMedia({ colorScheme: scheme });
      await painted();
      await page.evaluate(axe);
      const violations = await page.evaluate(async () => (await window.axe.run(document, { resultTypes: ["violations"] }))
        .violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`));
      if (violations.length > 0) throw new Error(`axe on ${name} ${w}x${h} ${scheme}: ${violations.join("; ")}`);
      if (SHOTS) {
        fs.mkdirSync(SHOTS, { recursive: true });
        // The whole page, so rows below the fold show too; with a modal
        // dialog open, what the window shows (its backdrop covers only that).
        const modal = await page.locator("dialog[open]").count() > 0;
        await page.screenshot({ path: path.join(SHOTS, `views-${name}-${w}x${h}-${scheme}.png`), fullPage: !modal });
      }
    }
  }
  await resize(980, 740);
  await page.emulateMedia({ colorScheme: "light" });
}

// What the development service in `data` holds for a box, checked with the
// key from its link against the original files (tests/desktop/sealcheck.cc).
export function sealcheck(data, boxId, link, files) {
  const key = link.slice(link.indexOf("#k=") + 3);
  try {
    return { ok: true, out: execFileSync(process.env.ZELVO_SEALCHECK_BIN, [data, boxId, key, ...files]).toString() };
  } catch (e) {
    return { ok: false, out: String(e.stdout ?? e) };
  }
}

// A second start of the program, which hands its arguments to the running
// one and ends.
export async function secondStart(prog, args) {
  const second = spawn(BIN, args, { env: { ...prog.env, QTWEBENGINE_REMOTE_DEBUGGING: "" }, stdio: ["ignore", "ignore", "pipe"] });
  let err = "";
  second.stderr.on("data", (d) => (err += d));
  const r = await exited(second);
  if (r.code !== 0) throw new Error(`second start ended with ${r.code}: ${err}`);
}
