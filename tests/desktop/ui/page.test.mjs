// The page inside the real program: served with its headers, connected to
// the bridge through the web channel, and locked to its own origin.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { startProgram, call, bridgeReady, until, xdo, findWindow, TRAY_DISPLAY, SHOTS } from "./lib.mjs";

const HEADERS = {
  "content-security-policy":
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'",
  "x-content-type-options": "nosniff",
  "referrer-policy": "no-referrer",
  "cache-control": "no-store",
};

let prog, page, origin;
const consoleErrors = [];

before(async () => {
  prog = await startProgram();
  page = await prog.page();
  page.on("console", (m) => { if (m.type() === "error" || m.type() === "warning") consoleErrors.push(m.text()); });
  page.on("pageerror", (e) => consoleErrors.push(String(e)));
  await bridgeReady(page);
  origin = new URL(page.url()).origin;
});

after(async () => { await prog?.stop(); });

// A raw request, so that Host, method and path go out exactly as given.
function raw(method, path, host) {
  const u = new URL(origin);
  return new Promise((resolve, reject) => {
    const req = http.request({ host: u.hostname, port: u.port, method, path, headers: { host }, agent: false }, (res) => {
      let body = "";
      res.on("data", (d) => (body += d));
      res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, body }));
    });
    req.on("error", reject);
    req.end();
  });
}

test("the page shows the program's Info, fetched through the bridge", async () => {
  assert.match(origin, /^http:\/\/127\.0\.0\.1:\d+$/);
  await page.locator("main h1").waitFor();
  const info = await call(page, "Info");
  assert.equal(info.platform, "linux");
  assert.equal(info.version, "0.1.2");
  assert.equal(info.fatal, null);
  assert.deepEqual(consoleErrors, [], "no console error and no policy violation");
});

test("every asset answer carries the four headers; other hosts, methods and paths are refused", async () => {
  const host = new URL(origin).host;
  const cases = [
    ["GET", "/", host, 200],
    ["GET", "/js/main.js", host, 200],
    ["GET", "/qwebchannel.js", host, 404],
    ["HEAD", "/style.css", host, 200],
    ["GET", "/nothing-here.js", host, 404],
    ["GET", "/../../../etc/passwd", host, 404],
    ["GET", "/js/%2e%2e/%2e%2e/etc/hostname", host, 404],
    ["GET", "/", "localhost:" + new URL(origin).port, 421],
    ["GET", "/", "attacker.example", 421],
    ["POST", "/", host, 405],
    ["PUT", "/index.html", host, 405],
  ];
  for (const [method, path, h, status] of cases) {
    const r = await raw(method, path, h);
    assert.equal(r.status, status, `${method} ${path} Host ${h}`);
    for (const [k, v] of Object.entries(HEADERS)) assert.equal(r.headers[k], v, `${k} on ${method} ${path} Host ${h}`);
  }
});

test("the page's scripts never see the web channel; the bridge's own end bounds a call before it crosses", async () => {
  const cdp = await page.context().newCDPSession(page);
  try {
    const seen = await cdp.send("Runtime.evaluate", {
      expression: `Promise.all([typeof qt, typeof QWebChannel, window.zelvoBridge.call("Info").then((i) => i.version)])`,
      awaitPromise: true, returnByValue: true,
    });
    assert.deepEqual(seen.result.value, ["undefined", "undefined", "0.1.2"]);
  } finally {
    await cdp.detach().catch(() => {});
  }
  // Arguments past what the program takes are refused by the bridge's end
  // in the page's process, and large ones it takes still reach the
  // program, which refuses an argument Info does not have in its own words.
  const got = await page.evaluate(async () => {
    const code = (p) => p.then((a) => a.error && `${a.error.code}: ${a.error.message}`, (e) => "threw " + e.message);
    return [
      await code(window.zelvoBridge.call("Info", "a".repeat(9 << 20))),
      await code(window.zelvoBridge.call("Info", "a".repeat(7 << 20))),
    ];
  });
  assert.equal(got[0], "invalid_input: De argumenten van Info zijn te groot.");
  assert.match(got[1], /^invalid_input: /);
  assert.notEqual(got[1], got[0], "the program's own refusal");
});

test("a page on another loopback origin cannot reach the bridge: the view refuses to go there", async () => {
  // A page elsewhere on loopback that would report the bridge back if it
  // were ever shown in the window.
  const seen = [];
  const other = http.createServer((req, res) => {
    seen.push(req.url);
    res.setHeader("content-type", "text/html");
    res.end(`<!doctype html><script>
      fetch("/reached?transport=" + (typeof qt !== "undefined" && !!qt.webChannelTransport));
    </script>`);
  });
  await new Promise((r) => other.listen(0, "127.0.0.1", r));
  const otherURL = `http://127.0.0.1:${other.address().port}/evil.html`;
  try {
    // Navigation started by the page itself, by DevTools, and by a window.
    fs.rmSync(prog.home.opened, { force: true });
    await page.evaluate((u) => { window.location.href = u; }, otherURL).catch(() => {});
    await page.goto(otherURL).catch(() => {});
    await page.evaluate((u) => window.open(u), otherURL).catch(() => {});
    // Asked directly over DevTools (playwright itself keeps waiting for
    // the refused navigation to finish): the page is still ours, and its
    // bridge still answers.
    const cdp = await page.context().newCDPSession(page);
    const where = await cdp.send("Runtime.evaluate", { expression: "location.origin", returnByValue: true });
    assert.equal(where.result.value, origin);
    const info = await cdp.send("Runtime.evaluate", {
      expression: "window.zelvoBridge.call('Info').then((i) => i.version)", awaitPromise: true, returnByValue: true,
    });
    assert.equal(info.result.value, "0.1.2");
    await cdp.detach();
    assert.deepEqual(seen, [], "the other origin was never requested");
    // Only the window asked for within a gesture (playwright's evaluate
    // carries one) went to the system browser, once.
    assert.deepEqual(openedSoFar(), [otherURL], "handed to the system browser");
    assert.equal(prog.browser.contexts().flatMap((c) => c.pages()).length, 1, "no new window");
    // A fresh load of our own page, so that playwright stops waiting.
    await page.goto(origin + "/");
    await bridgeReady(page);
  } finally {
    other.close();
  }
});

// What the program handed to the system browser, and forgets it.
function openedSoFar() {
  const got = fs.existsSync(prog.home.opened) ? fs.readFileSync(prog.home.opened, "utf8").split("\n").filter(Boolean) : [];
  fs.rmSync(prog.home.opened, { force: true });
  return got;
}

// Script run straight over DevTools, without the user gesture that
// playwright's own evaluate pretends.
async function scripted(expression) {
  const cdp = await page.context().newCDPSession(page);
  try {
    const r = await cdp.send("Runtime.evaluate", { expression, userGesture: false });
    if (r.exceptionDetails) throw new Error(`${expression}: ${r.exceptionDetails.exception?.description}`);
  } finally {
    await cdp.detach().catch(() => {});
  }
}

async function pageTargets() {
  const cdp = await page.context().newCDPSession(page);
  try {
    const { targetInfos } = await cdp.send("Target.getTargets");
    return targetInfos.filter((t) => t.type === "page").length;
  } finally {
    await cdp.detach().catch(() => {});
  }
}

test("only a window the user asks for goes to the system browser; script navigations go nowhere", async () => {
  const target = "https://example.invalid/help?x=1";
  // Made without a gesture too, on a fresh load: a gesture (playwright's
  // evaluate makes one) lets the page open one window for a few seconds
  // after it, as any browser does.
  await page.goto(origin + "/");
  await scripted(`for (const [id, blank] of [["outside", true], ["plain", false]]) {
      const a = document.createElement("a");
      a.id = id;
      a.href = ${JSON.stringify(target)};
      if (blank) a.target = "_blank";
      a.textContent = "Hulp";
      document.body.append(a);
    }`);
  // A script, without a gesture: programmatic clicks, an assigned address,
  // a window of its own. None reaches the browser, and the page stays.
  await scripted(`for (let i = 0; i < 20; i++) document.getElementById("outside").click();
    window.open(${JSON.stringify(target)});`);
  // A real click (the web engine knows the user made it) on the link with
  // a target goes to the browser, once.
  await page.locator("#outside").click({ noWaitAfter: true });
  await until(() => openedLines() >= 1);
  assert.equal(new URL(page.url()).origin, origin);
  assert.deepEqual(openedSoFar(), [target], "only the user's click was handed on");
  // Each window opened within a gesture is handed on, without a page left
  // behind for it (playwright's evaluate carries a gesture).
  for (let i = 0; i < 8; i++) await page.evaluate((u) => { window.open(u); }, target);
  await until(() => openedLines() >= 8);
  assert.deepEqual(openedSoFar(), Array(8).fill(target));
  let pages = 0;
  for (let i = 0; i < 600 && (pages = await pageTargets()) !== 1; i++) await new Promise((r) => setTimeout(r, 100));
  assert.equal(pages, 1, "pages left behind by windows handed on");
  // A link the script follows, and an address it assigns, go nowhere
  // either (playwright then waits for that navigation, so a fresh load of
  // our page ends it).
  await scripted(`document.getElementById("plain").click(); location.href = ${JSON.stringify(target)};`);
  await page.goto(origin + "/");
  await bridgeReady(page);
  assert.deepEqual(openedSoFar(), [], "an assigned address was handed on");
});

function openedLines() {
  return fs.existsSync(prog.home.opened) ? fs.readFileSync(prog.home.opened, "utf8").split("\n").filter(Boolean).length : 0;
}

test("a main frame that leaves its origin without asking is taken back to it", async () => {
  await scripted(`location.href = "about:blank"`);
  let at = "";
  for (let i = 0; i < 600; i++) {
    at = page.url();
    if (new URL(at).origin === origin && (await page.evaluate(() => !!window.zelvoBridge).catch(() => false))) break;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.equal(new URL(at).origin, origin, `the window stays at ${at}`);
  const info = await call(page, "Info");
  assert.equal(info.version, "0.1.2");
});

test("screenshots at full and minimum size, light and dark", async () => {
  const win = await prog.window();
  for (const [w, h] of [[980, 740], [560, 480]]) {
    xdo(TRAY_DISPLAY, "windowsize", win, String(w), String(h));
    await until(async () => (await page.evaluate(() => [innerWidth, innerHeight])).join("x") === `${w}x${h}`);
    for (const scheme of ["light", "dark"]) {
      await page.emulateMedia({ colorScheme: scheme });
      const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
      assert.equal(bg, scheme === "dark" ? "rgb(18, 23, 28)" : "rgb(245, 247, 249)");
      // Two frames later the new colours are painted.
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      if (SHOTS) await page.screenshot({ path: path.join(SHOTS, `start-${w}x${h}-${scheme}.png`) });
    }
  }
  // The minimum size is what the window asks of a window manager.
  const hints = execFileSync("xprop", ["-id", win, "WM_NORMAL_HINTS"], { env: { ...process.env, DISPLAY: TRAY_DISPLAY } }).toString();
  assert.match(hints, /program specified minimum size: 560 by 480/);
  assert.equal(xdo(TRAY_DISPLAY, "getwindowname", win).trim(), "Zelvo");
});

test("the file chooser: PickFiles waits for the dialog and gives the chosen file, or none when cancelled", async () => {
  const file = path.join(prog.home.root, "offerte.txt");
  fs.writeFileSync(file, "offerte\n");
  const cases = [
    { keys: (dlg) => { xdo(TRAY_DISPLAY, "windowfocus", dlg); xdo(TRAY_DISPLAY, "type", "--delay", "20", file); xdo(TRAY_DISPLAY, "key", "Return"); }, want: [file] },
    { keys: (dlg) => { xdo(TRAY_DISPLAY, "windowfocus", dlg); xdo(TRAY_DISPLAY, "key", "Escape"); }, want: [] },
  ];
  for (const c of cases) {
    const answer = call(page, "PickFiles");
    const dlg = await until(() => findWindow(TRAY_DISPLAY, "^Bestanden kiezen$", prog.child.pid));
    if (c.want.length) {
      const tmp = path.join(SHOTS || prog.home.root, "file-chooser.png");
      if (SHOTS) execFileSync("import", ["-window", "root", tmp], { env: { ...process.env, DISPLAY: TRAY_DISPLAY } });
    }
    c.keys(dlg);
    assert.deepEqual(await answer, { value: c.want, error: null });
    await until(() => !findWindow(TRAY_DISPLAY, "^Bestanden kiezen$", prog.child.pid));
  }
});
