// The rest of a box's life in the real program, checked at the development
// service: the description changed, a file removed, a box deleted; and the
// faults a user meets on the way: a file that is gone before its upload
// and the service stopping in the middle of one. Each shows its Dutch
// message and loses nothing that was there.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import readline from "node:readline";
import { startProgram, until, exited, tmpdir, call, checkView, sealcheck, DEVSERVER_BIN, XDROP, TRAY_DISPLAY } from "./lib.mjs";

const step = (s) => console.log(`step: ${s}`);

// The development service on `data`; `addr` keeps the port of an earlier run.
async function devService(data, addr = "127.0.0.1:0", extra = []) {
  const child = spawn(DEVSERVER_BIN, ["--data", data, "--addr", addr, "--quiet", ...extra], { stdio: ["ignore", "pipe", "inherit"] });
  const origin = await new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).once("line", (l) => resolve(l.trim()));
    child.once("exit", (c) => reject(new Error(`zelvo-devserver ended with ${c}`)));
  });
  return {
    origin, child,
    async api(p) {
      const r = await fetch(`${origin}/api/v1${p}`, { headers: { authorization: "Bearer dev:anna@zelvo.test" } });
      return { status: r.status, body: r.status === 200 ? await r.json() : null };
    },
    async faults(method, doc) {
      const r = await fetch(`${origin}/_dev/faults`, { method, headers: { "content-type": "application/json" }, body: doc ? JSON.stringify(doc) : undefined });
      assert.ok(r.ok, `faults: ${r.status}`);
    },
    async stop(signal = "SIGTERM") {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill(signal);
        await exited(child);
      }
    },
    async kill() { await this.stop("SIGKILL"); },
  };
}

// A signed-in program on the service; `open(box)` shows a box's detail.
async function signedIn(dev) {
  const prog = await startProgram();
  const page = await prog.page();
  const win = await prog.window();
  const problems = [];
  page.on("pageerror", (e) => problems.push(String(e)));
  page.on("console", (m) => { if (m.type() === "error") problems.push(m.text()); });
  const ok = (r, what) => { assert.equal(r.error, null, `${what}: ${JSON.stringify(r.error)}`); return r.value; };
  await page.locator("main h1", { hasText: "Inloggen" }).waitFor();
  ok(await call(page, "SetServer", dev.origin), "SetServer");
  ok(await call(page, "SignInDev", "anna@zelvo.test"), "SignInDev");
  await page.locator("main h1", { hasText: "Mijn pakketten" }).waitFor();
  const expires = new Date(Date.now() + 7 * 86400e3).toISOString().replace(/\.\d{3}Z$/, "Z");
  return {
    prog, page, win, problems, ok,
    newBox: async (recipient, description = "") => ok(await call(page, "CreateBox", { recipientEmail: recipient, expiresAt: expires, description }), "CreateBox"),
    async open(box) {
      await page.locator("#nav").getByRole("button", { name: "Mijn pakketten" }).click();
      await page.locator(`[data-box="${box.id}"] .card-open`).click();
      await page.locator("main h1", { hasText: `Pakket voor ${box.recipientEmail}` }).waitFor();
    },
    drop(...files) {
      const uri = (p) => "file://" + p.split("/").map(encodeURIComponent).join("/");
      execFileSync(XDROP, [win, "400", "420", ...files.map(uri)], { env: { ...process.env, DISPLAY: TRAY_DISPLAY } });
    },
  };
}

const row = (page, name) => page.locator("main .file-row", { hasText: name });
const status = (page, name) => row(page, name).locator(".job-status");

test("description changed, a file removed, a box deleted: each checked at the service", async () => {
  const data = tmpdir("zelvo-ui-care-dev-");
  const dev = await devService(data);
  const { prog, page, win, problems, ok, newBox, open, drop } = await signedIn(dev);
  try {
    const dir = tmpdir("zelvo-ui-care-");
    const keep = path.join(dir, "houden.pdf");
    const gone = path.join(dir, "weg ermee.txt");
    fs.writeFileSync(keep, crypto.randomBytes(70000));
    fs.writeFileSync(gone, crypto.randomBytes(3000));
    const box = await newBox("dirk@zelvo.test", "Eerste versie");
    await open(box);
    drop(keep, gone);
    await page.locator("main .notice-ok", { hasText: "2 bestanden toegevoegd." }).waitFor();
    for (const f of [keep, gone]) await status(page, path.basename(f)).filter({ hasText: /^Klaar$/ }).waitFor();

    step("change the description in its dialog");
    await page.getByRole("button", { name: "Omschrijving wijzigen" }).click();
    const edit = page.locator("dialog", { hasText: "Omschrijving wijzigen" });
    const area = edit.getByLabel("Omschrijving", { exact: true });
    assert.equal(await area.inputValue(), "Eerste versie");
    assert.equal(await page.evaluate(() => document.activeElement.id), "description-edit");
    await area.fill("  Offerte met bijlagen, tweede versie  ");
    await checkView(page, win, "description");
    await edit.getByRole("button", { name: "Opslaan" }).click();
    await edit.waitFor({ state: "detached" });
    await page.locator("main dl.facts", { hasText: "Offerte met bijlagen, tweede versie" }).waitFor();

    step("remove a file: asked first, then gone from the box and the service");
    await row(page, "weg ermee.txt").getByRole("button", { name: "Verwijderen: weg ermee.txt" }).click();
    const ask = page.locator("dialog", { hasText: "Bestand verwijderen?" });
    await ask.locator("p", { hasText: "\"weg ermee.txt\" gaat uit het pakket en van de server." }).waitFor();
    await checkView(page, win, "remove-file");
    await ask.getByRole("button", { name: "Verwijderen" }).click();
    await ask.waitFor({ state: "detached" });
    await row(page, "weg ermee.txt").waitFor({ state: "detached" });
    await page.locator("main dl.facts", { hasText: "1 bestand, " }).waitFor();
    const held = (await dev.api(`/boxes`)).body.boxes.find((b) => b.id === box.id);
    assert.equal(held.fileCount, 1);
    assert.equal(held.totalBytes, fs.statSync(keep).size);
    // The sealed list the recipient gets: one file, the new description.
    ok(await call(page, "Share", box.id), "Share");
    const link = ok(await call(page, "ShareLink", box.id), "ShareLink");
    const sealed = sealcheck(data, box.id, link, [keep]);
    assert.ok(sealed.ok, sealed.out);
    assert.match(sealed.out, /^description: Offerte met bijlagen, tweede versie$/m);
    ok(await call(page, "FinishShare", box.id, false), "FinishShare");

    step("delete a box: asked first, then gone at the service");
    const other = await newBox("eva@zelvo.test");
    await open(other);
    await page.getByRole("button", { name: "Pakket verwijderen" }).click();
    const del = page.locator("dialog", { hasText: "Pakket verwijderen?" });
    await checkView(page, win, "delete-box");
    await del.getByRole("button", { name: "Verwijderen" }).click();
    await page.locator("main h1", { hasText: "Mijn pakketten" }).waitFor();
    await page.locator(`[data-box="${box.id}"]`).waitFor();
    assert.equal(await page.locator(`[data-box="${other.id}"]`).count(), 0);
    assert.equal((await dev.api("/boxes")).body.boxes.some((b) => b.id === other.id), false);
    assert.notEqual((await dev.api(`/boxes/${other.id}`)).status, 200);
    assert.deepEqual(problems, []);
    fs.rmSync(dir, { recursive: true, force: true });
  } finally {
    await prog.stop();
    await dev.stop();
    fs.rmSync(data, { recursive: true, force: true });
  }
});

test("a file gone before its upload, and the service stopped in the middle: the messages, then nothing lost", async () => {
  const data = tmpdir("zelvo-ui-care-dev-");
  // Every block takes a while at the service, so an upload is still running
  // when the service is stopped.
  const slow = ["--fault", "route=storage.block,delayMs=150"];
  let dev = await devService(data, "127.0.0.1:0", slow);
  const { prog, page, win, problems, ok, newBox, open, drop } = await signedIn(dev);
  try {
    const dir = tmpdir("zelvo-ui-care-");
    const stays = path.join(dir, "blijft.bin");
    const vanishes = path.join(dir, "verdwijnt.bin");
    fs.writeFileSync(stays, crypto.randomBytes(20000));
    fs.writeFileSync(vanishes, crypto.randomBytes(30000));

    step("a file that vanishes while its upload waits");
    const box = await newBox("fien@zelvo.test");
    await open(box);
    // The storage refuses for now, with a long Retry-After: the uploads wait.
    await dev.faults("POST", { seed: 1, faults: [{ route: "storage.*", status: 503, retryAfter: "3600" }] });
    drop(stays, vanishes);
    await page.locator("main .notice-ok", { hasText: "2 bestanden toegevoegd." }).waitFor();
    for (const f of [stays, vanishes]) await row(page, path.basename(f)).waitFor();
    fs.rmSync(vanishes);
    // The storage answers again, slowly.
    await dev.faults("POST", { seed: 1, faults: [{ route: "storage.block", delayMs: 150 }] });
    await page.locator("#bar").getByRole("button", { name: "Alles pauzeren" }).click();
    await page.locator("#bar").getByRole("button", { name: "Alles hervatten" }).click();
    await status(page, "verdwijnt.bin").filter({ hasText: "Het bestand staat niet meer op die plek." }).waitFor();
    assert.match(await row(page, "verdwijnt.bin").getAttribute("class"), /\bproblem\b/);
    // Nothing to retry with; it can only be removed.
    assert.deepEqual(await row(page, "verdwijnt.bin").getByRole("button").evaluateAll((bs) => bs.map((b) => b.getAttribute("aria-label") || b.textContent)),
      ["Verwijderen: verdwijnt.bin"]);
    await status(page, "blijft.bin").filter({ hasText: /^Klaar$/ }).waitFor();
    await checkView(page, win, "detail-source-missing");
    await row(page, "verdwijnt.bin").getByRole("button", { name: "Verwijderen: verdwijnt.bin" }).click();
    await page.locator("dialog", { hasText: "Bestand verwijderen?" }).getByRole("button", { name: "Verwijderen" }).click();
    await row(page, "verdwijnt.bin").waitFor({ state: "detached" });
    const share = page.getByRole("button", { name: "Delen", exact: true });
    await until(async () => !(await share.isDisabled()));

    step("the service stops in the middle of an upload: the banner, then the upload goes on");
    const big = path.join(dir, "groot.bin");
    const fd = fs.openSync(big, "w");
    for (let i = 0; i < 40; i++) fs.writeSync(fd, crypto.randomBytes(1 << 20));
    fs.closeSync(fd);
    const second = await newBox("gijs@zelvo.test");
    await open(second);
    // Three blocks get in, the next ones are held for a minute: the upload
    // is still running when the service goes, however fast the machine is.
    // It goes at once, killed: a stop would wait for the held answers.
    await dev.faults("POST", { seed: 1, faults: [{ route: "storage.block", after: 3, delayMs: 60000 }] });
    drop(big);
    await status(page, "groot.bin").filter({ hasText: /Uploaden: [1-9]/ }).waitFor();
    const port = new URL(dev.origin).port;
    await dev.kill();
    const banner = page.locator("#banner .notice-info", { hasText: "Geen verbinding met de server. Zelvo probeert het vanzelf opnieuw; je uploads gaan daarna verder." });
    await banner.waitFor();
    // The row no longer claims to upload while there is no service.
    await status(page, "groot.bin").filter({ hasText: "Wacht op verbinding" }).waitFor();
    await checkView(page, win, "detail-offline");
    // A description saved meanwhile is refused in its dialog, which keeps
    // the text for when the service is back.
    await page.getByRole("button", { name: "Omschrijving wijzigen" }).click();
    const edit = page.locator("dialog", { hasText: "Omschrijving wijzigen" });
    await edit.getByLabel("Omschrijving", { exact: true }).fill("Geschreven zonder verbinding");
    await edit.getByRole("button", { name: "Opslaan" }).click();
    await edit.locator(".notice-error", { hasText: "Geen verbinding met de server." }).waitFor();
    assert.equal(await page.locator("main .message .notice-error").count(), 0, "the refusal shows where the user acted");
    await checkView(page, win, "description-offline");
    dev = await devService(data, `127.0.0.1:${port}`, slow);
    await banner.waitFor({ state: "detached" });
    assert.equal(await edit.getByLabel("Omschrijving", { exact: true }).inputValue(), "Geschreven zonder verbinding");
    await edit.getByRole("button", { name: "Opslaan" }).click();
    await edit.waitFor({ state: "detached" });
    await page.locator("main dl.facts", { hasText: "Geschreven zonder verbinding" }).waitFor();
    await status(page, "groot.bin").filter({ hasText: /^Klaar$/ }).waitFor();
    await until(async () => !(await share.isDisabled()));
    for (const [b, files] of [[box, [stays]], [second, [big]]]) {
      ok(await call(page, "Share", b.id), "Share");
      const link = ok(await call(page, "ShareLink", b.id), "ShareLink");
      const sealed = sealcheck(data, b.id, link, files);
      assert.ok(sealed.ok, sealed.out);
      if (b === second) assert.match(sealed.out, /^description: Geschreven zonder verbinding$/m);
      ok(await call(page, "FinishShare", b.id, false), "FinishShare");
    }
    assert.deepEqual(problems, []);
    fs.rmSync(dir, { recursive: true, force: true });
  } finally {
    await prog.stop();
    await dev.stop();
    fs.rmSync(data, { recursive: true, force: true });
  }
});
