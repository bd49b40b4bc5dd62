// A large upload paused and resumed from its row and from the queue bar,
// the program quit from the tray while it runs, and started again: the
// upload goes on from what the service had confirmed and completes, and
// the service then holds exactly the file's sealed chunks.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import readline from "node:readline";
import { startProgram, startDevserver, newHome, until, exited, tmpdir, xdo, findWindow, call, openTrayMenu, chooseFromMenu, checkView, sealcheck, DEVSERVER_BIN, XDROP, TRAY_DISPLAY } from "./lib.mjs";

const SEALCHECK = process.env.ZELVO_SEALCHECK_BIN;
const step = (s) => console.log(`step: ${s}`);

test("a 200 MiB upload: paused and resumed, quit mid-way from the tray, resumed at the next start", async () => {
  const data = tmpdir("zelvo-ui-resume-dev-");
  // Every block takes a while at the service, so the upload is still
  // running whenever the test acts; nothing below waits for a time.
  const dev = spawn(DEVSERVER_BIN, ["--data", data, "--addr", "127.0.0.1:0", "--quiet", "--fault", "route=storage.block,delayMs=150"], { stdio: ["ignore", "pipe", "inherit"] });
  const origin = await new Promise((resolve, reject) => {
    readline.createInterface({ input: dev.stdout }).once("line", (l) => resolve(l.trim()));
    dev.once("exit", (c) => reject(new Error(`zelvo-devserver ended with ${c}`)));
  });
  const home = newHome();
  let prog = await startProgram({ home });
  try {
    let page = await prog.page();
    const ok = (r, what) => { assert.equal(r.error, null, `${what}: ${JSON.stringify(r.error)}`); return r.value; };
    ok(await call(page, "SetServer", origin), "SetServer");
    ok(await call(page, "SignInDev", "anna@zelvo.test"), "SignInDev");
    const expires = new Date(Date.now() + 7 * 86400e3).toISOString().replace(/\.\d{3}Z$/, "Z");
    const box = ok(await call(page, "CreateBox", { recipientEmail: "bob@zelvo.test", expiresAt: expires, description: "" }), "CreateBox");
    const big = path.join(home.root, "groot archief.bin");
    const fd = fs.openSync(big, "w");
    for (let i = 0; i < 200; i++) fs.writeSync(fd, crypto.randomBytes(1 << 20));
    fs.closeSync(fd);

    step("drop it on the box");
    await page.locator("#nav").getByRole("button", { name: "Mijn pakketten" }).click();
    await page.locator(`[data-box="${box.id}"] .card-open`).click();
    await page.locator("main h1", { hasText: "Pakket voor bob@zelvo.test" }).waitFor();
    const win = await prog.window();
    execFileSync(XDROP, [win, "400", "420", "file://" + big.split("/").map(encodeURIComponent).join("/")], { env: { ...process.env, DISPLAY: TRAY_DISPLAY } });
    const row = page.locator("main .file-row", { hasText: "groot archief.bin" });
    await row.locator(".job-status", { hasText: /Uploaden: [1-9]/ }).waitFor();

    step("pause and resume from the row, then from the queue bar");
    await row.getByRole("button", { name: "Pauzeren: groot archief.bin" }).click();
    await row.locator(".job-status", { hasText: "Gepauzeerd op" }).waitFor();
    const resume = row.getByRole("button", { name: "Hervatten: groot archief.bin" });
    await resume.click();
    await row.locator(".job-status", { hasText: "Uploaden:" }).waitFor();
    await page.locator("#bar").getByRole("button", { name: "Alles pauzeren" }).click();
    await row.locator(".job-status", { hasText: "Gepauzeerd op" }).waitFor();
    await page.locator("#bar").getByRole("button", { name: "Alles hervatten" }).click();
    await row.locator(".job-status", { hasText: "Uploaden:" }).waitFor();
    const [before] = ok(await call(page, "Jobs"), "Jobs");
    await until(async () => ok(await call(page, "Jobs"), "Jobs")[0].sentBytes > before.sentBytes);

    step("quit from the tray while it runs");
    const pid = prog.child.pid;
    const menu = await openTrayMenu(TRAY_DISPLAY, pid);
    await chooseFromMenu(TRAY_DISPLAY, pid, menu, ["Up", "Return"]);
    const question = await until(() => findWindow(TRAY_DISPLAY, "^Zelvo afsluiten\\?$", pid));
    const [confirmed] = ok(await call(page, "Jobs"), "Jobs");
    assert.ok(confirmed.sentBytes > 0 && confirmed.sentBytes < confirmed.size, `mid-way: ${confirmed.sentBytes}`);
    // "Annuleren" holds the focus; the other button is "Afsluiten".
    xdo(TRAY_DISPLAY, "windowfocus", question);
    xdo(TRAY_DISPLAY, "key", "Tab", "space");
    assert.equal((await prog.exited()).code, 0);
    await prog.stop();

    step("start again: the upload goes on and completes");
    prog = await startProgram({ home });
    page = await prog.page();
    // The upload may finish before the page is up, so its end is taken
    // from the service and the box, and "no resending" from the program's
    // own log: it checked the chunks the service held and went on after them.
    await page.locator(`[data-box="${box.id}"] .card-open`).click();
    await page.locator("main .file-row", { hasText: "groot archief.bin" }).locator(".job-status", { hasText: /^Klaar$/ }).waitFor();
    const log = fs.readFileSync(path.join(home.config, "Zelvo", "logs", "zelvo.log"), "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l));
    const resumed = log.find((l) => l.fileId === confirmed.id && typeof l.blokken === "number");
    assert.ok(resumed && resumed.blokken * (4 << 20) >= confirmed.sentBytes, `went on after the confirmed chunks: ${JSON.stringify(resumed)} vs ${confirmed.sentBytes}`);
    ok(await call(page, "Share", box.id), "Share");
    const link = ok(await call(page, "ShareLink", box.id), "ShareLink");
    const out = execFileSync(SEALCHECK, [data, box.id, link.slice(link.indexOf("#k=") + 3), big]).toString();
    assert.equal(out, "description: \nok groot archief.bin\n");
  } finally {
    await prog.stop();
    if (dev.exitCode === null) {
      dev.kill("SIGTERM");
      await exited(dev);
    }
    fs.rmSync(data, { recursive: true, force: true });
  }
});

// A paused upload, the program ended and started again: its row reads what
// the service had confirmed, as it did before, in the words of the
// terminal program's `zelvo jobs`; it then resumes and completes.
test("a paused upload after a restart reads the bytes the service had confirmed", async () => {
  const dev = await startDevserver();
  const home = newHome();
  let prog = await startProgram({ home });
  try {
    let page = await prog.page();
    const ok = (r, what) => { assert.equal(r.error, null, `${what}: ${JSON.stringify(r.error)}`); return r.value; };
    ok(await call(page, "SetServer", dev.origin), "SetServer");
    ok(await call(page, "SignInDev", "anna@zelvo.test"), "SignInDev");
    // Storage takes five blocks and refuses the rest for now: the upload
    // stands at 20 of 50 MB however fast the machine is.
    await dev.faults({ seed: 1, faults: [{ route: "storage.block", after: 5, status: 503, retryAfter: "3600" }] });
    const expires = new Date(Date.now() + 7 * 86400e3).toISOString().replace(/\.\d{3}Z$/, "Z");
    const box = ok(await call(page, "CreateBox", { recipientEmail: "bob@zelvo.test", expiresAt: expires, description: "" }), "CreateBox");
    const file = path.join(home.root, "half.bin");
    fs.writeFileSync(file, crypto.randomBytes(50 * 1024 * 1024));
    const offer = ok(await call(page, "OfferPaths", "dialog", [file]), "OfferPaths");
    ok(await call(page, "AcceptOffer", offer.id, box.id), "AcceptOffer");
    const MB20 = 20 * 1024 * 1024;
    await until(async () => ok(await call(page, "Jobs"), "Jobs")[0]?.sentBytes === MB20);

    step("pause it from its row");
    await page.locator("#nav").getByRole("button", { name: "Mijn pakketten" }).click();
    await page.locator(`[data-box="${box.id}"] .card-open`).click();
    let row = page.locator("main .file-row", { hasText: "half.bin" });
    await row.getByRole("button", { name: "Pauzeren: half.bin" }).click();
    await row.locator(".job-status", { hasText: /^Gepauzeerd op 40%$/ }).waitFor();
    await row.locator(".job-progress", { hasText: /^20,0 MB van 50,0 MB$/ }).waitFor();
    await prog.stop();

    step("start again: the paused row reads as before");
    prog = await startProgram({ home });
    page = await prog.page();
    const [job] = ok(await call(page, "Jobs"), "Jobs");
    assert.equal(job.state, "paused");
    assert.equal(job.sentBytes, MB20, "the confirmed bytes of the paused job");
    await page.locator(`[data-box="${box.id}"] .card-open`).click();
    row = page.locator("main .file-row", { hasText: "half.bin" });
    await row.locator(".job-status", { hasText: /^Gepauzeerd op 40%$/ }).waitFor();
    await row.locator(".job-progress", { hasText: /^20,0 MB van 50,0 MB$/ }).waitFor();
    await checkView(page, await prog.window(), "detail-paused-restarted");

    step("resume: it completes");
    await dev.faults({ seed: 1, faults: [] });
    await row.getByRole("button", { name: "Hervatten: half.bin" }).click();
    await row.locator(".job-status", { hasText: /^Klaar$/ }).waitFor();
    ok(await call(page, "Share", box.id), "Share");
    const link = ok(await call(page, "ShareLink", box.id), "ShareLink");
    const seal = sealcheck(dev.data, box.id, link, [file]);
    assert.ok(seal.ok, seal.out);
    assert.equal(seal.out, "description: \nok half.bin\n");
  } finally {
    await prog.stop();
    await dev.stop();
  }
});
