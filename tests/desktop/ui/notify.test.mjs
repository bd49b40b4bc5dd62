// Desktop notifications of the real program through a notification
// service on the tests' session bus (notifystandin, which records every
// Notify call and invokes actions as a click would), and start at log-in:
// the autostart entry the settings write, run as the desktop would run it.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import readline from "node:readline";
import {
  BIN, screenshot, startProgram, startDevserver, call, until, mainWindow, trayIcon, openTrayMenu, chooseFromMenu, xdo, newHome, exited, checkView,
  TRAY_DISPLAY, BARE_DISPLAY, XCLOSE, SHOTS,
} from "./lib.mjs";

const STANDIN = process.env.ZELVO_NOTIFYSTANDIN_BIN;
const step = (s) => console.log(`step: ${s}`);
const ok = (r, what) => { if (r.error) throw new Error(`${what}: ${JSON.stringify(r.error)}`); return r.value; };
const closeWindow = (display, win) => execFileSync(XCLOSE, [win], { env: { ...process.env, DISPLAY: display } });

async function startStandin() {
  const dir = fs.mkdtempSync(path.join(process.env.TMPDIR || "/tmp", "zelvo-notify-"));
  const file = path.join(dir, "notify.jsonl");
  const child = spawn(STANDIN, [file], { stdio: ["ignore", "pipe", "pipe"] });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  const line = await new Promise((resolve) => {
    readline.createInterface({ input: child.stdout }).once("line", resolve);
    child.once("exit", () => resolve(null));
  });
  if (line !== "ready") throw new Error(`notifystandin did not start: ${stderr}`);
  return {
    shown: () => (fs.existsSync(file) ? fs.readFileSync(file, "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l)) : []),
    invoke: (id, key) => execFileSync("dbus-send", ["--session", "--print-reply", "--dest=org.freedesktop.Notifications",
      "/standin", "nl.zelvo.test.Standin.InvokeAction", `uint32:${id}`, `string:${key}`]),
    async stop() { child.kill("SIGTERM"); await exited(child); },
  };
}

test("notifications: a box done while hidden (started at log-in) gives one, its action opens the box; none while active or with the setting off; inactive gives one, replaced on the next round", async () => {
  const standin = await startStandin();
  const dev = await startDevserver();
  // The program's own service from its first start: it reaches no other.
  const home = newHome({ server: dev.origin });
  const expires = new Date(Date.now() + 7 * 86400e3).toISOString().replace(/\.\d{3}Z$/, "Z");
  let n = 0;
  const addFile = async (page, box) => {
    const file = path.join(home.root, `bestand ${++n} é.bin`);
    fs.writeFileSync(file, Buffer.alloc(6 * 1024 * 1024, n));
    const offer = ok(await call(page, "OfferPaths", "dialog", [file]), "OfferPaths");
    ok(await call(page, "AcceptOffer", offer.id, box.id), "AcceptOffer");
  };
  const newBox = async (page, recipient) => {
    const box = ok(await call(page, "CreateBox", { recipientEmail: recipient, expiresAt: expires, description: "" }), "CreateBox");
    await addFile(page, box);
    return box;
  };
  const queueEmpty = (page) => until(async () => ok(await call(page, "Jobs"), "Jobs").length === 0, 200);
  const shownAtLeast = (k) => until(() => { const s = standin.shown(); return s.length >= k ? s : null; }, 200);

  step("first run: bob's upload is refused by storage and the program quits in the middle of it");
  let prog = await startProgram({ home, display: TRAY_DISPLAY });
  try {
  let page = await prog.page();
  ok(await call(page, "SignInDev", "anna@zelvo.test"), "SignInDev");
  await dev.faults({ seed: 1, faults: [{ route: "storage.*", status: 503, retryAfter: "3600" }] });
  await newBox(page, "bob@zelvo.test");
  // The page goes with the program before the answer comes.
  await call(page, "Quit").catch(() => {});
  assert.deepEqual(await prog.exited(), { code: 0, signal: null });
  await prog.stop();
  await dev.faults({ faults: [] });

  step("started as at log-in: no window, the upload goes on and is told once it is done");
  prog = await startProgram({ home, display: TRAY_DISPLAY, args: ["--hidden"] });
  const pid = prog.child.pid;
    await until(() => trayIcon(TRAY_DISPLAY, pid));
    const [first] = await shownAtLeast(1);
    assert.equal(mainWindow(TRAY_DISPLAY, pid), null, "still no window");
    assert.equal(first.summary, "Pakket voor bob@zelvo.test is klaar om te delen", JSON.stringify(first));
    assert.equal(first.body, "Alle bestanden zijn geüpload. Open het pakket om de link te delen.");
    assert.equal(first.app, "Zelvo");
    assert.equal(first.replaces, 0);
    assert.equal(first.desktopEntry, "zelvo-desktop");
    assert.deepEqual(first.actions, ["default", "Openen"]);

    step("its action shows the window on that box");
    standin.invoke(first.id, "default");
    const win = await until(() => mainWindow(TRAY_DISPLAY, pid));
    page = await prog.page();
    await page.locator("main h1", { hasText: "bob@zelvo.test" }).waitFor();

    step("active window: a box done gives none");
    await newBox(page, "carol@zelvo.test");
    await queueEmpty(page);

    // Another window takes the focus: the program's window stays on screen
    // but is no longer the active one. Once the page (without the focus the
    // test driver fakes) has lost it, so has the program.
    const cdp = await page.context().newCDPSession(page);
    await cdp.send("Emulation.setFocusEmulationEnabled", { enabled: false });
    const panel = xdo(TRAY_DISPLAY, "search", "--name", "^panel$").split("\n").filter(Boolean)[0];
    xdo(TRAY_DISPLAY, "windowfocus", panel);
    await until(async () => !(await page.evaluate(() => document.hasFocus())));

    step("setting off, window not active: none");
    assert.deepEqual(ok(await call(page, "SaveDesktopSettings", false, false), "SaveDesktopSettings"), { notifications: false, autostart: false });
    await newBox(page, "dave@zelvo.test");
    await queueEmpty(page);

    step("setting on, window not active: told; the next round of the same box replaces it");
    ok(await call(page, "SaveDesktopSettings", true, false), "SaveDesktopSettings");
    const erin = await newBox(page, "erin@zelvo.test");
    await queueEmpty(page);
    const second = (await shownAtLeast(2))[1];
    await addFile(page, erin);
    await queueEmpty(page);
    const shown = await shownAtLeast(3);
    if (SHOTS) fs.writeFileSync(path.join(SHOTS, "notify-recorded.json"), JSON.stringify(shown, null, 2));
    // Events are told in their order, so carol's or dave's would have come
    // before erin's.
    assert.deepEqual(shown.map((s) => s.summary), [
      "Pakket voor bob@zelvo.test is klaar om te delen",
      "Pakket voor erin@zelvo.test is klaar om te delen",
      "Pakket voor erin@zelvo.test is klaar om te delen",
    ]);
    assert.equal(second.replaces, 0);
    assert.equal(shown[2].replaces, second.id, "replaced, not stacked");

    step("the settings view with this desktop's block, full and minimum size, light and dark");
    await page.getByRole("button", { name: "Instellingen" }).click();
    await page.getByLabel("Meldingen tonen").waitFor();
    await until(async () => !(await page.getByLabel("Meldingen tonen").isDisabled()));
    assert.equal(await page.getByLabel("Meldingen tonen").isChecked(), true);
    assert.equal(await page.getByLabel("Zelvo starten bij het inloggen").isChecked(), false);
    await checkView(page, win, "settings-desktop");

    step("start at log-in: the setting writes an entry the validator accepts, whose command is the hidden start above; off removes it");
    const entry = path.join(home.config, "autostart", "zelvo-desktop.desktop");
    await page.getByLabel("Zelvo starten bij het inloggen").check();
    await page.locator("main .message .notice-ok", { hasText: "De instellingen zijn bewaard." }).waitFor();
    assert.equal(execFileSync("desktop-file-validate", [entry], { encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] }), "");
    const exec = fs.readFileSync(entry, "utf8").match(/^Exec=(.*)$/m)[1];
    assert.equal(exec, `${fs.realpathSync(BIN)} --hidden`);
    await page.getByLabel("Zelvo starten bij het inloggen").uncheck();
    await until(() => !fs.existsSync(entry));
    // Removed by hand: the view, drawn again, shows it off.
    await page.getByLabel("Zelvo starten bij het inloggen").check();
    await until(() => fs.existsSync(entry));
    fs.rmSync(entry);
    await page.getByRole("button", { name: "Mijn pakketten", exact: true }).click();
    await page.getByRole("button", { name: "Instellingen" }).click();
    await until(async () => !(await page.getByLabel("Zelvo starten bij het inloggen").isDisabled()));
    assert.equal(await page.getByLabel("Zelvo starten bij het inloggen").isChecked(), false);
    assert.deepEqual(fs.readdirSync(path.dirname(entry)), [], "nothing else was put in the autostart folder");
  } finally {
    await prog.stop();
    await dev.stop();
    await standin.stop();
  }
});

// The other three notifications, each driven through the real engine by
// the development service: an upload the service refuses for good, an
// upload under way whose session the service no longer accepts, and a box
// whose link is shared. Each event happens twice: with the window active,
// which must tell nothing, then with another window taking the focus,
// which must tell once. Notifications are recorded in order, so one told
// while active would stand before the one the inactive round expects.
test("notifications: a failed upload, a needed sign-in and a shared link are told while the window is not active, once each, and not while it is", async () => {
  const standin = await startStandin();
  const dev = await startDevserver();
  const home = newHome({ server: dev.origin });
  const expires = new Date(Date.now() + 7 * 86400e3).toISOString().replace(/\.\d{3}Z$/, "Z");
  const prog = await startProgram({ home, display: TRAY_DISPLAY });
  try {
    const page = await prog.page();
    const pid = prog.child.pid;
    ok(await call(page, "SignInDev", "anna@zelvo.test"), "SignInDev");
    const win = await until(() => mainWindow(TRAY_DISPLAY, pid));
    const panel = xdo(TRAY_DISPLAY, "search", "--name", "^panel$").split("\n").filter(Boolean)[0];
    // The window active, or another one taking the focus while the
    // program's stays on screen. The page's focus follows the window's as
    // the program handles it (without the focus the test driver fakes), so
    // once the page has it, or has lost it, so has the program.
    const cdp = await page.context().newCDPSession(page);
    await cdp.send("Emulation.setFocusEmulationEnabled", { enabled: false });
    const focus = async (active) => {
      xdo(TRAY_DISPLAY, "windowfocus", active ? win : panel);
      await until(async () => (await page.evaluate(() => document.hasFocus())) === active);
    };
    let n = 0;
    const newBox = async (recipient) => {
      const box = ok(await call(page, "CreateBox", { recipientEmail: recipient, expiresAt: expires, description: "" }), "CreateBox");
      const file = path.join(home.root, `bestand ${++n} é.bin`);
      fs.writeFileSync(file, Buffer.alloc(2 * 1024 * 1024, n));
      const offer = ok(await call(page, "OfferPaths", "dialog", [file]), "OfferPaths");
      ok(await call(page, "AcceptOffer", offer.id, box.id), "AcceptOffer");
      return { ...box, file: path.basename(file) };
    };
    // The engine's events as the page gets them, in order. The program
    // looks at each before the page is told, so an event the page has seen
    // was judged with the window as it was then.
    await page.evaluate(() => {
      window.seen = [];
      for (const type of ["zelvo:job", "zelvo:job.gone", "zelvo:boxes"]) {
        window.zelvoBridge.on(type, (e) => window.seen.push({ type, boxId: e.boxId, state: e.state, wait: e.wait, done: e.done }));
      }
    });
    const seen = () => page.evaluate(() => window.seen);
    // Waits for the events to show `what`; failing, it names what they showed.
    const untilSeen = async (what, probe) => {
      let last = [];
      try {
        return await until(async () => probe((last = await seen())));
      } catch (e) {
        throw new Error(`${what}: ${e.message}; the page saw ${JSON.stringify(last)}`);
      }
    };
    const pageSaw = (what, pred, from = 0) => untilSeen(what, (all) => all.slice(from).some(pred));
    const jobSeen = (box, state, wait) => pageSaw(`${state} of ${box.id}`, (e) => e.type === "zelvo:job" && e.boxId === box.id && e.state === state && (wait === undefined || e.wait === wait));
    // The box's uploads done and all their events through: its last job
    // gone, and the box change told after it.
    const uploaded = async (box) => {
      const s = await untilSeen(`the end of ${box.id}'s uploads`, (all) => {
        const gone = all.findIndex((e) => e.type === "zelvo:job.gone" && e.boxId === box.id && e.done);
        return gone >= 0 && all.slice(gone).some((e) => e.type === "zelvo:boxes" && e.boxId === box.id) && all;
      });
      assert.ok(!ok(await call(page, "Jobs"), "Jobs").some((j) => j.boxId === box.id), JSON.stringify(s));
    };
    const share = async (box) => {
      const from = (await seen()).length;
      ok(await call(page, "Share", box.id), "Share");
      await pageSaw(`the share of ${box.id}`, (e) => e.type === "zelvo:boxes" && e.boxId === box.id, from);
    };

    const rounds = [
      {
        event: "an upload the service refuses for good",
        async make(recipient) {
          await dev.faults({ faults: [{ route: "files.register", status: 400, code: "limit_exceeded" }] });
          const box = await newBox(recipient);
          await jobSeen(box, "failed");
          await dev.faults({ faults: [] });
          return box;
        },
        told: (box) => ({ summary: "Upload mislukt", body: `${box.file}: De limiet van de server is bereikt.` }),
      },
      {
        event: "a shared link",
        async make(recipient, active) {
          // The box is filled while the window is active, so that its
          // uploads being done is not told; only the share is.
          if (!active) await focus(true);
          const box = await newBox(recipient);
          await uploaded(box);
          if (!active) await focus(false);
          await share(box);
          return box;
        },
        told: (box) => ({ summary: `Link gedeeld met ${box.recipientEmail}`, body: "De ontvanger kan de bestanden nu downloaden." }),
      },
      {
        event: "an upload under way that waits for a new sign-in",
        async make(recipient, active) {
          // The service takes the parts, then refuses the session when the
          // upload is finished.
          await dev.faults({ faults: [{ route: "files.complete", status: 401 }] });
          const box = await newBox(recipient);
          await jobSeen(box, "waiting", "signin");
          await dev.faults({ faults: [] });
          // Signed in again with the window active, the upload goes on and
          // its end is not told.
          if (!active) await focus(true);
          ok(await call(page, "SignInDev", "anna@zelvo.test"), "SignInDev");
          await uploaded(box);
          if (!active) await focus(false);
          return box;
        },
        told: () => ({ summary: "Inloggen nodig", body: "Log opnieuw in bij Zelvo om je uploads verder te laten gaan." }),
      },
    ];
    const expected = [];
    for (const [i, r] of rounds.entries()) {
      step(`${r.event}, window active: nothing told`);
      await focus(true);
      await r.make(`actief${i}@zelvo.test`, true);
      step(`${r.event}, window not active: told once`);
      await focus(false);
      const box = await r.make(`weg${i}@zelvo.test`, false);
      expected.push(r.told(box));
      const shown = await until(() => { const s = standin.shown(); return s.length >= expected.length ? s : null; });
      assert.deepEqual(shown.map((s) => ({ summary: s.summary, body: s.body })), expected, r.event);
      const last = shown.at(-1);
      assert.deepEqual(last.actions, ["default", "Openen"], r.event);
      assert.equal(last.app, "Zelvo", r.event);
      assert.equal(last.desktopEntry, "zelvo-desktop", r.event);
      assert.equal(last.replaces, 0, r.event);
    }
    step("the shared link's action shows the window on its box");
    const [, sharedOne] = standin.shown();
    standin.invoke(sharedOne.id, "default");
    await page.locator("main h1", { hasText: "weg1@zelvo.test" }).waitFor();
    assert.equal(standin.shown().length, expected.length, "nothing more told");
  } finally {
    await prog.stop();
    await dev.stop();
    await standin.stop();
  }
});

// The same notification as a real daemon shows it: Debian's dunst on the
// tests' display and bus. Its window is photographed for looking at, and
// its own "do the default action" comes back to the program as a click.
test("notifications: dunst shows a failed upload's notification; its default action shows the window on the box", async () => {
  const dir = fs.mkdtempSync(path.join(process.env.TMPDIR || "/tmp", "zelvo-dunst-"));
  fs.writeFileSync(path.join(dir, "dunstrc"), [
    "[global]", "font = DejaVu Sans 10", "width = 360", "origin = top-right", "offset = 10x40",
    "frame_width = 1", "padding = 10", "horizontal_padding = 10", "format = \"<b>%s</b>\\n%b\"", "",
  ].join("\n"));
  const denv = { ...process.env, DISPLAY: TRAY_DISPLAY, XDG_CONFIG_HOME: dir };
  const dunst = spawn("dunst", ["-config", path.join(dir, "dunstrc")], { env: denv, stdio: ["ignore", "ignore", "pipe"] });
  let dunstErr = "";
  dunst.stderr.on("data", (d) => (dunstErr += d));
  const dunstctl = (...a) => execFileSync("dunstctl", a, { env: denv, encoding: "utf8" }).trim();
  const dev = await startDevserver();
  const home = newHome({ server: dev.origin });
  let prog;
  try {
    // dunst answers for the name once it has it.
    await until(() => {
      if (dunst.exitCode !== null) throw new Error(`dunst ended: ${dunstErr}`);
      try { return dunstctl("count", "displayed") === "0"; } catch { return false; }
    });
    prog = await startProgram({ home, display: TRAY_DISPLAY });
    const page = await prog.page();
    const pid = prog.child.pid;
    ok(await call(page, "SignInDev", "anna@zelvo.test"), "SignInDev");
    await until(() => mainWindow(TRAY_DISPLAY, pid));
    const cdp = await page.context().newCDPSession(page);
    await cdp.send("Emulation.setFocusEmulationEnabled", { enabled: false });
    const panel = xdo(TRAY_DISPLAY, "search", "--name", "^panel$").split("\n").filter(Boolean)[0];
    xdo(TRAY_DISPLAY, "windowfocus", panel);
    await until(async () => !(await page.evaluate(() => document.hasFocus())));

    await dev.faults({ faults: [{ route: "files.register", status: 400, code: "limit_exceeded" }] });
    const expires = new Date(Date.now() + 7 * 86400e3).toISOString().replace(/\.\d{3}Z$/, "Z");
    const box = ok(await call(page, "CreateBox", { recipientEmail: "bob@zelvo.test", expiresAt: expires, description: "" }), "CreateBox");
    const file = path.join(home.root, "offerte juni é.pdf");
    fs.writeFileSync(file, Buffer.alloc(1024 * 1024, 7));
    const offer = ok(await call(page, "OfferPaths", "dialog", [file]), "OfferPaths");
    ok(await call(page, "AcceptOffer", offer.id, box.id), "AcceptOffer");

    await until(() => dunstctl("count", "displayed") === "1");
    const shown = await until(() => {
      try { return xdo(TRAY_DISPLAY, "search", "--onlyvisible", "--class", "Dunst").split("\n").filter(Boolean)[0]; } catch { return null; }
    });
    screenshot(TRAY_DISPLAY, shown, "notify-dunst.png");

    dunstctl("action", "0");
    await page.locator("main h1", { hasText: "bob@zelvo.test" }).waitFor();
    assert.ok(mainWindow(TRAY_DISPLAY, pid), "the window is on screen");
  } finally {
    if (prog) await prog.stop();
    await dev.stop();
    dunst.kill("SIGTERM");
    await exited(dunst);
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
