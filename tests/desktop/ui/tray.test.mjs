// The tray under trayer and closing without a tray: the real program, the
// real development service, the menu driven with the mouse and keyboard.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { execFileSync } from "node:child_process";
import {
  startProgram, startDevserver, call, until, findWindow, mainWindow, trayIcon, openTrayMenu, chooseFromMenu,
  withRunningUpload, watchTotals, totalsWhere, xdo, alive, TRAY_DISPLAY, BARE_DISPLAY, XCLOSE, SHOTS,
} from "./lib.mjs";

const step = (s) => console.log(`step: ${s}`);
const busy = (t) => t.active + t.waiting > 0;
const shoot = (display, name) => {
  if (!SHOTS) return;
  fs.mkdirSync(SHOTS, { recursive: true });
  execFileSync("import", ["-window", "root", path.join(SHOTS, name)], { env: { ...process.env, DISPLAY: display } });
};
const closeWindow = (display, win) => execFileSync(XCLOSE, [win], { env: { ...process.env, DISPLAY: display } });

test("tray: icon and menu, pause and resume follow the totals, quitting asks while uploads run", async () => {
  const dev = await startDevserver();
  const prog = await startProgram({ display: TRAY_DISPLAY });
  const pid = prog.child.pid;
  try {
    const page = await prog.page();
    await watchTotals(page);
    assert.ok(await until(() => trayIcon(TRAY_DISPLAY, pid)), "the icon sits in trayer's panel");

    step('With nothing running both');
    // With nothing running both commands are off: from the top, the
    // keyboard's second stop is already "Afsluiten" (not chosen here).
    let menu = await openTrayMenu(TRAY_DISPLAY, pid);
    shoot(TRAY_DISPLAY, "tray-menu-idle.png");
    await chooseFromMenu(TRAY_DISPLAY, pid, menu, ["Escape"]);

    await withRunningUpload(prog, page, dev);
    await totalsWhere(page, busy);

    step('"Alles pauzeren" is the first');
    // "Alles pauzeren" is the first item after "Openen" while uploads run.
    menu = await openTrayMenu(TRAY_DISPLAY, pid);
    shoot(TRAY_DISPLAY, "tray-menu-busy.png");
    await chooseFromMenu(TRAY_DISPLAY, pid, menu, ["Down", "Down", "Return"]);
    await totalsWhere(page, (t) => t.paused > 0 && !busy(t));
    const jobs = await call(page, "Jobs");
    assert.ok(jobs.value.length > 0 && jobs.value.every((j) => j.state === "paused"), JSON.stringify(jobs.value));

    step('Now "Alles pauzeren" is off');
    // Now "Alles pauzeren" is off and "Alles hervatten" on: the same keys
    // reach "Alles hervatten".
    menu = await openTrayMenu(TRAY_DISPLAY, pid);
    shoot(TRAY_DISPLAY, "tray-menu-paused.png");
    await chooseFromMenu(TRAY_DISPLAY, pid, menu, ["Down", "Down", "Return"]);
    await totalsWhere(page, (t) => t.paused === 0 && busy(t));

    step('"Afsluiten" (the last item)');
    // "Afsluiten" (the last item) with an upload running asks first.
    menu = await openTrayMenu(TRAY_DISPLAY, pid);
    await chooseFromMenu(TRAY_DISPLAY, pid, menu, ["Up", "Return"]);
    const question = await until(() => findWindow(TRAY_DISPLAY, "^Zelvo afsluiten\\?$", pid));
    shoot(TRAY_DISPLAY, "quit-question.png");
    // "Annuleren" is the default button: Return keeps everything running.
    xdo(TRAY_DISPLAY, "windowfocus", question);
    xdo(TRAY_DISPLAY, "key", "Return");
    await until(() => !findWindow(TRAY_DISPLAY, "^Zelvo afsluiten\\?$", pid));
    assert.ok(alive(pid));
    assert.equal((await call(page, "Info")).version, "0.1.2");
    await totalsWhere(page, busy);

    step('Closing the window while');
    // Closing the window while uploading hides it to the tray, with the
    // hint the first time.
    const win = await prog.window();
    closeWindow(TRAY_DISPLAY, win);
    const hint = await until(() => findWindow(TRAY_DISPLAY, "^Zelvo blijft op de achtergrond werken$", pid));
    shoot(TRAY_DISPLAY, "tray-hint.png");
    assert.equal(mainWindow(TRAY_DISPLAY, pid), null, "the window is hidden");
    xdo(TRAY_DISPLAY, "windowfocus", hint);
    xdo(TRAY_DISPLAY, "key", "Return");
    await until(() => !findWindow(TRAY_DISPLAY, "^Zelvo blijft op de achtergrond werken$", pid));
    const settings = JSON.parse(fs.readFileSync(path.join(prog.home.config, "Zelvo", "shell.json"), "utf8"));
    assert.equal(settings.trayHintShown, true);

    step('"Openen" brings it back.');
    // "Openen" brings it back.
    menu = await openTrayMenu(TRAY_DISPLAY, pid);
    await chooseFromMenu(TRAY_DISPLAY, pid, menu, ["Down", "Return"]);
    await until(() => mainWindow(TRAY_DISPLAY, pid));

    step('With nothing running any more');
    // With nothing running any more, "Afsluiten" quits at once.
    assert.equal((await call(page, "PauseAll")).error, null);
    await totalsWhere(page, (t) => !busy(t));
    menu = await openTrayMenu(TRAY_DISPLAY, pid);
    await chooseFromMenu(TRAY_DISPLAY, pid, menu, ["Up", "Return"]);
    const end = await prog.exited();
    assert.deepEqual(end, { code: 0, signal: null });
  } finally {
    await prog.stop();
    await dev.stop();
  }
});

test("without a tray, closing the window never hides it: it asks while uploads run, else it quits", async () => {
  const dev = await startDevserver();
  const prog = await startProgram({ display: BARE_DISPLAY });
  const pid = prog.child.pid;
  try {
    const page = await prog.page();
    await watchTotals(page);
    await withRunningUpload(prog, page, dev);
    await totalsWhere(page, busy);

    const win = await prog.window();
    closeWindow(BARE_DISPLAY, win);
    const question = await until(() => findWindow(BARE_DISPLAY, "^Zelvo afsluiten\\?$", pid));
    shoot(BARE_DISPLAY, "no-tray-quit-question.png");
    assert.equal(mainWindow(BARE_DISPLAY, pid), win, "the window stays");
    xdo(BARE_DISPLAY, "windowfocus", question);
    xdo(BARE_DISPLAY, "key", "Escape");
    await until(() => !findWindow(BARE_DISPLAY, "^Zelvo afsluiten\\?$", pid));
    assert.equal(mainWindow(BARE_DISPLAY, pid), win, "still there after Annuleren");
    assert.ok(alive(pid));

    step('Nothing running: closing quits.');
    // Nothing running: closing quits.
    assert.equal((await call(page, "PauseAll")).error, null);
    await totalsWhere(page, (t) => !busy(t));
    closeWindow(BARE_DISPLAY, win);
    assert.deepEqual(await prog.exited(), { code: 0, signal: null });
  } finally {
    await prog.stop();
    await dev.stop();
  }
});
