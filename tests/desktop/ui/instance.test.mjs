// One running instance: a second start hands its arguments over and ends,
// a socket left by a killed instance does not stop the next start, and two
// starts at the same moment end with one running.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { spawn, spawnSync } from "node:child_process";
import {
  startProgram, startDevserver, newHome, call, until, exited, descendants, alive, mainWindow, findWindow, xdo,
  withRunningUpload, watchTotals, totalsWhere, BIN, TRAY_DISPLAY, XCLOSE,
} from "./lib.mjs";

// A second start: the same home, no DevTools port; gives its exit.
function secondStart(home, args) {
  const child = spawn(BIN, args, {
    env: { ...process.env, DISPLAY: TRAY_DISPLAY, XDG_CONFIG_HOME: home.config, XDG_RUNTIME_DIR: home.run },
    stdio: ["ignore", "ignore", "pipe"],
  });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  return exited(child).then((e) => ({ ...e, stderr }));
}

test("a second start hands its file to the running one and ends; the first shows its window and makes one offer", async () => {
  const dev = await startDevserver();
  const prog = await startProgram();
  try {
    const page = await prog.page();
    await watchTotals(page);
    await page.evaluate(() => {
      window.offersSeen = [];
      window.zelvoBridge.on("zelvo:offer", (o) => window.offersSeen.push(o));
    });
    const win = await prog.window();
    // Hidden to the tray (an upload runs), so the hand-over must bring it back.
    await withRunningUpload(prog, page, dev);
    await totalsWhere(page, (t) => t.active + t.waiting > 0);
    await page.evaluate(() => { window.offersSeen = []; });
    spawnSync(XCLOSE, [win], { env: { ...process.env, DISPLAY: TRAY_DISPLAY } });
    await until(() => findWindow(TRAY_DISPLAY, "^Zelvo blijft op de achtergrond werken$", prog.child.pid));
    xdo(TRAY_DISPLAY, "key", "Return");
    await until(() => !findWindow(TRAY_DISPLAY, "^Zelvo blijft op de achtergrond werken$", prog.child.pid));
    assert.equal(mainWindow(TRAY_DISPLAY, prog.child.pid), null);
    const file = path.join(prog.home.root, "rapport.pdf");
    fs.writeFileSync(file, "%PDF-1.4 test\n");

    const second = await secondStart(prog.home, [file]);
    assert.deepEqual({ code: second.code, signal: second.signal }, { code: 0, signal: null }, second.stderr);
    await until(() => mainWindow(TRAY_DISPLAY, prog.child.pid));
    const offers = await until(async () => {
      const seen = await page.evaluate(() => window.offersSeen);
      return seen.length > 0 ? seen : null;
    });
    assert.equal(offers.length, 1);
    assert.equal(offers[0].origin, "shell");
    assert.deepEqual(offers[0].items.map((i) => i.path), [file]);
    const listed = await call(page, "Offers");
    assert.equal(listed.value.filter((o) => o.origin === "shell").length, 1);
  } finally {
    await prog.stop();
    await dev.stop();
  }
});

test("a socket left by a killed instance does not stop the next start", async () => {
  const home = newHome();
  const first = await startProgram({ home });
  assert.equal((await call(await first.page(), "Info")).version, "0.1.2");
  const helpers = descendants(first.child.pid);
  await first.browser.close();
  await first.proxy.close();
  first.child.kill("SIGKILL");
  await first.exited();
  const sock = path.join(home.run, "zelvo", "nl.zelvo.desktop.sock");
  assert.ok(fs.existsSync(sock), "the killed instance left its socket");

  const next = await startProgram({ home });
  try {
    const page = await next.page();
    assert.equal((await call(page, "Info")).version, "0.1.2");
    // And it is the running instance now: a further start hands over.
    const again = await secondStart(home, []);
    assert.equal(again.code, 0, again.stderr);
    assert.ok(alive(next.child.pid));
  } finally {
    await next.stop();
    // The killed program's web engine helpers end on their own.
    await until(() => helpers.every((p) => !alive(p)), 250);
  }
});

test("two starts at the same moment end with one running", async () => {
  const home = newHome();
  const env = { ...process.env, DISPLAY: TRAY_DISPLAY, XDG_CONFIG_HOME: home.config, XDG_RUNTIME_DIR: home.run };
  const a = spawn(BIN, [], { env, stdio: "ignore" });
  const b = spawn(BIN, [], { env, stdio: "ignore" });
  try {
    // One of them hands over (to the other) and ends with 0.
    const first = await Promise.race([exited(a).then((e) => ({ who: a, e })), exited(b).then((e) => ({ who: b, e }))]);
    assert.deepEqual(first.e, { code: 0, signal: null });
    const running = first.who === a ? b : a;
    assert.ok(alive(running.pid), "the other one runs");
    // The one that runs owns the socket: a third start hands over to it.
    const third = await secondStart(home, []);
    assert.equal(third.code, 0, third.stderr);
    assert.ok(alive(running.pid));
    await until(() => mainWindow(TRAY_DISPLAY, running.pid));
  } finally {
    for (const c of [a, b]) if (c.exitCode === null && c.signalCode === null) c.kill("SIGTERM");
    await Promise.all([exited(a), exited(b)]);
  }
});
