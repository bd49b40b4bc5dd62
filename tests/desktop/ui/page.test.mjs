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
    ["GET", "/qwebchannel.js", host, 200],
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
  const js = await raw("GET", "/qwebchannel.js", host);
  assert.match(js.body, /QWebChannel/);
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
    // What the page itself asked for went to the system browser instead
    // (the view cannot tell a script's navigation from a followed link).
    const handed = fs.existsSync(prog.home.opened) ? fs.readFileSync(prog.home.opened, "utf8").split("\n").filter(Boolean) : [];
    for (const u of handed) assert.equal(u, otherURL);
    fs.rmSync(prog.home.opened, { force: true });
    assert.equal(prog.browser.contexts().flatMap((c) => c.pages()).length, 1, "no new window");
    // A fresh load of our own page, so that playwright stops waiting.
    await page.goto(origin + "/");
    await bridgeReady(page);
  } finally {
    other.close();
  }
});

test("a link the user follows out of the page goes to the system browser", async () => {
  const target = "https://example.invalid/help?x=1";
  await page.evaluate((u) => {
    const a = document.createElement("a");
    a.id = "outside";
    a.href = u;
    a.textContent = "Hulp";
    document.body.append(a);
  }, target);
  // A real click (the web engine marks it as a followed link); the
  // refused navigation is not waited for.
  await page.locator("#outside").click({ noWaitAfter: true });
  const opened = await until(() => fs.existsSync(prog.home.opened) && fs.readFileSync(prog.home.opened, "utf8"));
  assert.equal(opened.trim(), target);
  await page.goto(origin + "/");
  await bridgeReady(page);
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
