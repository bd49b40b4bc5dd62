// The page's frame, login and settings inside the real program: the real
// zelvo-desktop under Xvfb, the real development service, playwright-core
// over the program's own DevTools port, axe-core inside the page.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import readline from "node:readline";
import { createRequire } from "node:module";
import { execFileSync } from "node:child_process";
import { startProgram, until, exited, tmpdir, xdo, BIN, DEVSERVER_BIN, XDROP, TRAY_DISPLAY, SHOTS } from "./lib.mjs";

const require = createRequire(import.meta.url);
const AXE = fs.readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");
const step = (s) => console.log(`step: ${s}`);

// The development service on a port that stays the same across a restart,
// with its state kept in one folder.
async function devService() {
  const data = tmpdir("zelvo-ui-frame-dev-");
  let child = null;
  let addr = "127.0.0.1:0";
  const svc = {
    origin: "",
    async start() {
      child = spawn(DEVSERVER_BIN, ["--data", data, "--addr", addr, "--quiet"], { stdio: ["ignore", "pipe", "inherit"] });
      const rl = readline.createInterface({ input: child.stdout });
      svc.origin = await new Promise((resolve, reject) => {
        rl.once("line", (l) => resolve(l.trim()));
        child.once("exit", (c) => reject(new Error(`zelvo-devserver ended with ${c}`)));
      });
      addr = new URL(svc.origin).host;
    },
    async stop() {
      if (child && child.exitCode === null && child.signalCode === null) {
        child.kill("SIGTERM");
        await exited(child);
      }
    },
    async remove() {
      await svc.stop();
      fs.rmSync(data, { recursive: true, force: true });
    },
  };
  await svc.start();
  return svc;
}

async function axeViolations(page) {
  await page.evaluate(AXE);
  return page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ["violations"] });
    return r.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
  });
}

// Once the colour transitions have run, two frames later the result is
// painted.
const painted = (page) => page.evaluate(async () => {
  await Promise.all(document.getAnimations().map((a) => a.finished.catch(() => {})));
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
});

async function resize(page, win, w, h) {
  xdo(TRAY_DISPLAY, "windowsize", win, String(w), String(h));
  await until(async () => (await page.evaluate(() => [innerWidth, innerHeight])).join("x") === `${w}x${h}`);
}

// axe in both colour schemes (contrast differs), and the screenshots at
// full and minimum size in both.
async function check(page, win, name) {
  for (const scheme of ["light", "dark"]) {
    await page.emulateMedia({ colorScheme: scheme });
    await painted(page);
    assert.deepEqual(await axeViolations(page), [], `axe on ${name}, ${scheme}`);
  }
  for (const [w, h] of [[980, 740], [560, 480]]) {
    await resize(page, win, w, h);
    for (const scheme of ["light", "dark"]) {
      await page.emulateMedia({ colorScheme: scheme });
      const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
      assert.equal(bg, scheme === "dark" ? "rgb(18, 23, 28)" : "rgb(245, 247, 249)");
      await painted(page);
      if (SHOTS) {
        fs.mkdirSync(SHOTS, { recursive: true });
        await page.screenshot({ path: path.join(SHOTS, `${name}-${w}x${h}-${scheme}.png`) });
      }
    }
  }
  await resize(page, win, 980, 740);
  await page.emulateMedia({ colorScheme: "light" });
}

function shellJSON(home) {
  const file = path.join(home.config, "Zelvo", "shell.json");
  try {
    return JSON.parse(fs.readFileSync(file, "utf8"));
  } catch {
    return null;
  }
}

test("frame, login and settings in the real program", async () => {
  const dev = await devService();
  const prog = await startProgram();
  const problems = [];
  try {
    const page = await prog.page();
    const win = await prog.window();
    page.on("console", (m) => { if (m.type() === "error" || m.type() === "warning") problems.push(`${m.type()}: ${m.text()}`); });
    page.on("pageerror", (e) => problems.push(String(e)));
    // A fresh load with the listeners in place, so that the whole start is
    // watched, policy violations included.
    await page.addInitScript(() => {
      document.addEventListener("securitypolicyviolation", (e) => console.error(`policy: ${e.violatedDirective} ${e.blockedURI}`));
    });
    await page.reload();
    await page.locator("main h1", { hasText: "Inloggen" }).waitFor();
    assert.equal(await page.evaluate(() => [innerWidth, innerHeight].join("x")), "980x740");
    assert.equal(await page.locator("header img[alt=Zelvo]").evaluate((i) => i.complete && i.naturalWidth > 0), true, "the word mark loads");

    step("server address through the settings");
    await page.locator("#nav").getByRole("button", { name: "Instellingen" }).click();
    await page.locator("main h1", { hasText: "Instellingen" }).waitFor();
    await page.getByLabel("Adres van de server").fill(dev.origin);
    await page.getByRole("button", { name: "Adres opslaan" }).click();
    await page.locator("main .notice-ok", { hasText: "Het adres van de server is gewijzigd." }).waitFor();
    await page.getByRole("button", { name: "Terug", exact: true }).click();

    step("development sign-in with an e-mail address");
    const email = page.getByLabel("E-mailadres");
    await email.waitFor();
    await page.locator("main .hint", { hasText: `Server: ${dev.origin}` }).waitFor();
    await check(page, win, "login");
    await email.fill("anna@zelvo.test");
    await page.getByRole("button", { name: "Inloggen", exact: true }).click();
    await page.locator("main h1", { hasText: "Mijn pakketten" }).waitFor();
    await page.locator("#user", { hasText: "anna@zelvo.test" }).waitFor();
    assert.deepEqual(await page.locator("#nav button").allInnerTexts(), ["Mijn pakketten", "Instellingen", "Uitloggen"]);
    await page.locator("main", { hasText: "Je hebt nog geen pakketten." }).waitFor();
    await check(page, win, "frame");

    step("the banner while the service is away");
    const offline = page.locator("#banner .notice", { hasText: "Geen verbinding met de server." });
    await dev.stop();
    // The program learns that the service is gone from its next request.
    await page.locator("#nav").getByRole("button", { name: "Mijn pakketten" }).click();
    await offline.waitFor();
    await dev.start();
    await page.locator("#nav").getByRole("button", { name: "Mijn pakketten" }).click();
    await offline.waitFor({ state: "detached" });
    await page.locator("main", { hasText: "Je hebt nog geen pakketten." }).waitFor();

    step("a notice from the program, closed");
    // A second start hands its broken link to this one, which says so.
    const second = spawn(BIN, ["durizud://v1/sp/kapot"], {
      env: { ...prog.env, QTWEBENGINE_REMOTE_DEBUGGING: "" }, stdio: ["ignore", "ignore", "pipe"],
    });
    let secondErr = "";
    second.stderr.on("data", (d) => (secondErr += d));
    assert.equal((await exited(second)).code, 0, secondErr);
    const flash = page.locator("#notices .notice-error");
    await flash.waitFor();
    assert.ok((await flash.innerText()).length > 0);
    await flash.getByRole("button", { name: "Melding sluiten" }).click();
    await flash.waitFor({ state: "detached" });

    step("files dropped on the overview: open a box first");
    const dropped = path.join(prog.home.root, "verslag.pdf");
    fs.writeFileSync(dropped, "v");
    execFileSync(XDROP, [win, "300", "300", "file://" + dropped], { env: { ...process.env, DISPLAY: TRAY_DISPLAY } });
    const hint = page.locator("#notices .notice-warn", { hasText: "Open eerst een pakket en sleep de bestanden daarin." });
    await hint.waitFor();
    await hint.getByRole("button", { name: "Melding sluiten" }).click();
    await hint.waitFor({ state: "detached" });
    assert.equal(new URL(page.url()).pathname, "/", "the window did not open the file");

    step("the settings view saves both settings to shell.json");
    await page.locator("#nav").getByRole("button", { name: "Instellingen" }).click();
    await page.locator("main h1", { hasText: "Instellingen" }).waitFor();
    assert.equal(await page.getByLabel("Adres van de server").isDisabled(), true);
    await page.locator("#settings-version", { hasText: "Zelvo voor Linux, versie 0.1.2 (ontwikkelbuild)" }).waitFor();
    await check(page, win, "settings");
    const tray = page.getByLabel("Op de achtergrond doorwerken als ik het venster sluit");
    const before = shellJSON(prog.home);
    const startValue = await tray.isChecked();
    assert.equal(startValue, before ? before.closeToTray : true);
    const explorer = before ? before.explorerMenu : true;
    for (const want of [!startValue, startValue]) {
      await page.locator("main .message").evaluate((m) => m.replaceChildren());
      await tray.setChecked(want);
      await page.locator("main .notice-ok", { hasText: "De instellingen zijn bewaard." }).waitFor();
      const onDisk = shellJSON(prog.home);
      assert.equal(onDisk.closeToTray, want, JSON.stringify(onDisk));
      assert.equal(onDisk.explorerMenu, explorer, "the setting this build does not show is kept");
    }

    step("sign-out returns to the login view");
    await page.getByRole("button", { name: "Uitloggen" }).click();
    await page.locator("main h1", { hasText: "Inloggen" }).waitFor();
    await page.getByLabel("E-mailadres").waitFor();
    assert.equal(await page.locator("#user").innerText(), "");
    assert.deepEqual(await page.locator("#nav button").allInnerTexts(), ["Instellingen"]);

    assert.deepEqual(problems, [], "no console error and no policy violation");
  } finally {
    await prog.stop();
    await dev.remove();
  }
});
