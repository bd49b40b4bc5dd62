// A person's whole job in the real program: a box made in the form, files
// added by the chooser and by a drop, uploads watched to the end, the box
// shared (shown, copied, finished) and a second one revoked, and files
// offered from outside confirmed before anything happens. Every outcome is
// checked at the development service too, the files with the key from the
// link; axe and screenshots of each view on the way.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import readline from "node:readline";
import { startProgram, until, exited, tmpdir, xdo, findWindow, call, checkView, sealcheck, secondStart, DEVSERVER_BIN, XDROP, TRAY_DISPLAY } from "./lib.mjs";

const step = (s) => console.log(`step: ${s}`);

async function devService() {
  const data = tmpdir("zelvo-ui-views-dev-");
  const child = spawn(DEVSERVER_BIN, ["--data", data, "--addr", "127.0.0.1:0", "--quiet"], { stdio: ["ignore", "pipe", "inherit"] });
  const rl = readline.createInterface({ input: child.stdout });
  const origin = await new Promise((resolve, reject) => {
    rl.once("line", (l) => resolve(l.trim()));
    child.once("exit", (c) => reject(new Error(`zelvo-devserver ended with ${c}`)));
  });
  const api = async (p, who = "anna@zelvo.test") => {
    const r = await fetch(`${origin}/api/v1${p}`, { headers: { authorization: `Bearer dev:${who}` } });
    assert.equal(r.status, 200, `GET ${p}`);
    return r.json();
  };
  const faults = async (method, doc) => {
    const r = await fetch(`${origin}/_dev/faults`, { method, headers: { "content-type": "application/json" }, body: doc ? JSON.stringify(doc) : undefined });
    assert.ok(r.ok, `faults: ${r.status}`);
  };
  return {
    origin, data, api, faults,
    async remove() {
      if (child.exitCode === null) {
        child.kill("SIGTERM");
        await exited(child);
      }
      fs.rmSync(data, { recursive: true, force: true });
    },
  };
}

const check = checkView;

test("a box made, filled by chooser and drop, shared and finished; another revoked; offers from outside confirmed first", async () => {
  const dev = await devService();
  const prog = await startProgram();
  const problems = [];
  try {
    const page = await prog.page();
    const win = await prog.window();
    page.on("pageerror", (e) => problems.push(String(e)));
    page.on("console", (m) => { if (m.type() === "error") problems.push(m.text()); });
    await page.locator("main h1", { hasText: "Inloggen" }).waitFor();
    const ok = (r, what) => { assert.equal(r.error, null, `${what}: ${JSON.stringify(r.error)}`); return r.value; };
    ok(await call(page, "SetServer", dev.origin), "SetServer");

    step("an offer from outside while signed out: Annuleren discards it");
    const dir = path.join(prog.home.root, "stukken");
    fs.mkdirSync(dir);
    const files = ["begroting.xlsx", "notulen.txt", "plan van aanpak.pdf", "foto.jpg"].map((n, i) => {
      const p = path.join(dir, n);
      fs.writeFileSync(p, crypto.randomBytes(i === 0 ? (9 << 20) + 123 : 1000 + i * 777));
      return p;
    });
    const offered = path.join(prog.home.root, "offerte.pdf");
    fs.writeFileSync(offered, crypto.randomBytes(5000));
    await secondStart(prog, [offered]);
    const offerDlg = page.locator("dialog.offer-dialog");
    await offerDlg.locator("p", { hasText: "Er is 1 bestand van deze computer aangeboden. Wil je dat veilig delen?" }).waitFor();
    assert.equal(await page.evaluate(() => document.activeElement.textContent), "Annuleren");
    await check(page, win, "offer-question");
    await offerDlg.getByRole("button", { name: "Annuleren" }).click();
    await offerDlg.waitFor({ state: "detached" });
    await until(async () => ok(await call(page, "Offers"), "Offers").length === 0);

    step("Doorgaan while signed out leads to the login view, and back to the box choice after sign-in");
    await secondStart(prog, [offered]);
    await offerDlg.getByRole("button", { name: "Doorgaan" }).click();
    await page.locator("main .notice-info", { hasText: "Er staat 1 aanbod met bestanden klaar. Log in om verder te gaan." }).waitFor();
    await page.getByLabel("E-mailadres").fill("anna@zelvo.test");
    await page.getByRole("button", { name: "Inloggen", exact: true }).click();
    await offerDlg.getByRole("group", { name: "In welk pakket?" }).waitFor();
    assert.equal(await offerDlg.getByLabel("Nieuw pakket").isChecked(), true, "with no box yet, a new one is the choice");
    await offerDlg.getByLabel("E-mailadres van de ontvanger").fill("carla@zelvo.test");
    await check(page, win, "offer-choice");
    await offerDlg.getByRole("button", { name: "1 bestand toevoegen" }).click();
    await page.locator("main h1", { hasText: "Pakket voor carla@zelvo.test" }).waitFor();
    await page.locator("#notices .notice-ok", { hasText: "1 bestand toegevoegd." }).waitFor();
    await page.locator("main .file-row", { hasText: "offerte.pdf" }).locator(".job-status", { hasText: "Klaar" }).waitFor();
    const carla = (await dev.api("/boxes")).boxes.find((b) => b.recipientEmail === "carla@zelvo.test");
    assert.equal(carla.fileCount, 1);

    step("the new-box form: refusals, then a box with a description and the longest expiry");
    await page.locator("#nav").getByRole("button", { name: "Mijn pakketten" }).click();
    await page.getByRole("button", { name: "Nieuw pakket" }).click();
    await page.locator("main h1", { hasText: "Nieuw pakket" }).waitFor();
    assert.equal(await page.locator("#notices .notice").count(), 0, "the flash of the other box stayed with it");
    await check(page, win, "newbox");
    // The keyboard alone reaches every field and both buttons, in order
    // (the date input takes one Tab per part of the date).
    await page.locator("main h1").focus();
    const order = [];
    for (let i = 0; i < 12 && order.at(-1) !== "Pakket aanmaken"; i++) {
      await page.keyboard.press("Tab");
      const at = (await page.evaluate(() => document.activeElement.id || document.activeElement.textContent)).replace(/-\d+$/, "");
      if (order.at(-1) !== at) order.push(at);
    }
    assert.deepEqual(order, ["recipient", "expires", "description", "Annuleren", "Pakket aanmaken"]);
    await page.getByLabel("E-mailadres van de ontvanger").fill("bob@zelvo");
    await page.getByRole("button", { name: "Pakket aanmaken" }).click();
    await page.locator("main .field-error", { hasText: "Vul een geldig e-mailadres van de ontvanger in." }).waitFor();
    assert.equal(await page.getByLabel("E-mailadres van de ontvanger").getAttribute("aria-invalid"), "true");
    assert.equal(await page.evaluate(() => document.activeElement.type), "email");
    await check(page, win, "newbox-refused");
    await page.getByLabel("E-mailadres van de ontvanger").fill("Bob@Zelvo.test");
    const far = new Date(Date.now() + 90 * 86400e3);
    const two = (n) => String(n).padStart(2, "0");
    await page.getByLabel("Verloopdatum").fill(`${far.getFullYear()}-${two(far.getMonth() + 1)}-${two(far.getDate())}`);
    await page.getByLabel("Omschrijving (optioneel)").fill("Stukken voor de jaarvergadering");
    const sent = Date.now();
    await page.getByRole("button", { name: "Pakket aanmaken" }).click();
    await page.locator("main h1", { hasText: "Pakket voor bob@zelvo.test" }).waitFor();
    const bob = (await dev.api("/boxes")).boxes.find((b) => b.recipientEmail === "bob@zelvo.test");
    assert.ok(bob, "the service holds the box");
    const expiry = new Date(bob.expiresAt).getTime();
    assert.ok(expiry <= sent + 30 * 86400e3 && expiry > sent + 29 * 86400e3, `an expiry past the maximum becomes the maximum: ${bob.expiresAt}`);
    await page.locator("main dl.facts", { hasText: "Stukken voor de jaarvergadering" }).waitFor();

    step("three files by the chooser, one by a drop, while the service's storage is unwell");
    // Storage answers 503 with a long Retry-After: the uploads stay on
    // screen, running but held, until the user pauses and resumes them.
    await dev.faults("POST", { seed: 1, faults: [{ route: "storage.*", status: 503, retryAfter: "3600" }] });
    await page.getByRole("button", { name: "Bestanden kiezen" }).click();
    const chooser = await until(() => findWindow(TRAY_DISPLAY, "^Bestanden kiezen$", prog.child.pid));
    xdo(TRAY_DISPLAY, "windowfocus", chooser);
    xdo(TRAY_DISPLAY, "type", "--delay", "15", `${dir}/`);
    xdo(TRAY_DISPLAY, "key", "Return");
    xdo(TRAY_DISPLAY, "type", "--delay", "15", files.slice(0, 3).map((f) => `"${path.basename(f)}"`).join(" "));
    xdo(TRAY_DISPLAY, "key", "Return");
    await page.locator("main .notice-ok", { hasText: "3 bestanden toegevoegd." }).waitFor();
    const uri = (p) => "file://" + p.split("/").map(encodeURIComponent).join("/");
    execFileSync(XDROP, [win, "400", "420", uri(files[3])], { env: { ...process.env, DISPLAY: TRAY_DISPLAY } });
    await page.locator("main .notice-ok", { hasText: "1 bestand toegevoegd." }).waitFor();
    // The notice comes with the answer; the rows follow when the box has
    // been read again.
    await page.locator("main .file-row", { hasText: path.basename(files[3]) }).waitFor();
    assert.equal(await page.locator("main .file-row").count(), 4);
    await page.locator("main .file-row", { hasText: "begroting.xlsx" }).locator(".job-status", { hasText: "Uploaden: 0%" }).waitFor();
    // The held upload reads in bytes: none sent yet of its whole size.
    await page.locator("main .file-row", { hasText: "begroting.xlsx" }).locator(".job-progress", { hasText: /^0 bytes van \d+(,\d)? (bytes|kB|MB)$/ }).waitFor();
    await check(page, win, "detail-uploads");
    await page.locator("#nav").getByRole("button", { name: "Wachtrij" }).click();
    await page.locator("main h1", { hasText: "Wachtrij" }).waitFor();
    for (const f of files) await page.locator("main .file-row .job-name", { hasText: path.basename(f) }).waitFor();
    // Each upload says whose box it is in.
    for (const f of files) {
      await page.locator("main .file-row", { hasText: path.basename(f) }).locator(".job-owner", { hasText: "voor bob@zelvo.test" }).waitFor();
    }
    await check(page, win, "queue");
    await page.locator("main .file-row", { hasText: "foto.jpg" }).getByRole("button", { name: "Pakket openen van foto.jpg" }).click();
    await page.locator("main h1", { hasText: "Pakket voor bob@zelvo.test" }).waitFor();
    await page.locator("main .file-row", { hasText: "foto.jpg" }).waitFor();
    // The storage recovers; pausing and resuming them all from the queue
    // bar sends them on at once.
    await dev.faults("DELETE");
    await page.locator("#bar").getByRole("button", { name: "Alles pauzeren" }).click();
    await page.locator("main .file-row .job-status", { hasText: "Gepauzeerd" }).first().waitFor();
    await page.locator("#bar").getByRole("button", { name: "Alles hervatten" }).click();
    for (const f of files) {
      await page.locator("main .file-row", { hasText: path.basename(f) }).locator(".job-status", { hasText: /^Klaar$/ }).waitFor();
    }
    const share = page.getByRole("button", { name: "Delen", exact: true });
    await until(async () => !(await share.isDisabled()));
    const held = (await dev.api("/boxes")).boxes.find((b) => b.id === bob.id);
    assert.equal(held.fileCount, 4);
    assert.equal(held.totalBytes, files.reduce((s, f) => s + fs.statSync(f).size, 0));

    step("share: show, copy, finish");
    await share.click();
    await page.locator("dialog", { hasText: "Pakket delen?" }).getByRole("button", { name: "Delen" }).click();
    const dlg = page.locator("dialog.share-dialog");
    await dlg.waitFor();
    const actions = [];
    for (let i = 0; i < 3; i++) {
      await page.keyboard.press("Tab");
      actions.push(await page.evaluate(() => document.activeElement.textContent));
    }
    assert.deepEqual(actions, ["Link kopiëren", "Link tonen", "Klaar"], "without Microsoft 365 mail the first action is copying");
    // Back to "Link tonen" and pressed with the keyboard.
    await page.keyboard.press("Shift+Tab");
    await page.keyboard.press("Enter");
    const linkField = dlg.getByLabel("Link voor de ontvanger");
    await linkField.waitFor();
    const link = await linkField.inputValue();
    assert.match(link, new RegExp(`^${dev.origin.replace(/[.]/g, "\\.")}/d/${bob.id}#k=[A-Za-z0-9_-]{43}$`));
    await check(page, win, "share");
    await dlg.getByRole("button", { name: "Link kopiëren" }).click();
    await dlg.locator(".notice-ok", { hasText: "De link staat op het klembord." }).waitFor();
    const clip = () => { try { return execFileSync("xclip", ["-o", "-selection", "clipboard"], { env: { ...process.env, DISPLAY: TRAY_DISPLAY } }).toString(); } catch { return null; } };
    assert.equal(await until(clip), link);
    const sealed = sealcheck(dev.data, bob.id, link, files);
    assert.ok(sealed.ok, sealed.out);
    await dlg.getByRole("button", { name: "Klaar" }).click();
    await dlg.waitFor({ state: "detached" });
    assert.equal(await page.evaluate(() => document.body.innerHTML.includes("#k=")), false, "the link left the page with the dialog");
    await page.getByRole("button", { name: "Intrekken" }).waitFor();
    assert.equal((await dev.api("/boxes")).boxes.find((b) => b.id === bob.id).status, "shared");
    step("a drop onto the shared box adds nothing");
    const late = path.join(dir, "te laat.txt");
    fs.writeFileSync(late, "na het delen");
    execFileSync(XDROP, [win, "400", "420", uri(late)], { env: { ...process.env, DISPLAY: TRAY_DISPLAY } });
    await page.locator("main .notice-warn", { hasText: "Aan dit pakket kun je geen bestanden meer toevoegen." }).waitFor();
    assert.equal(ok(await call(page, "Offers"), "Offers").length, 0, "no offer was made of the drop");
    assert.equal((await dev.api("/boxes")).boxes.find((b) => b.id === bob.id).fileCount, 4);
    await page.locator("#nav").getByRole("button", { name: "Mijn pakketten" }).click();
    await page.locator("main .card").first().waitFor();
    await page.locator("main .key-notices").waitFor({ state: "attached" });
    assert.equal(await page.locator("main .notice-warn", { hasText: "Het delen is niet afgerond." }).count(), 0);
    await check(page, win, "overview");

    step("revoke the second box");
    const carlaBox = ok(await call(page, "OpenBox", carla.id), "OpenBox");
    assert.equal(carlaBox.readyToShare, true);
    ok(await call(page, "Share", carla.id), "Share");
    ok(await call(page, "CopyShareLink", carla.id), "CopyShareLink");
    ok(await call(page, "FinishShare", carla.id, false), "FinishShare");
    await page.locator(`[data-box="${carla.id}"] .card-open`).click();
    await page.getByRole("button", { name: "Intrekken" }).click();
    await page.locator("dialog", { hasText: "Pakket intrekken?" }).getByRole("button", { name: "Intrekken" }).click();
    await page.locator("main .badge", { hasText: "Ingetrokken" }).waitFor();
    assert.equal((await dev.api("/boxes")).boxes.find((b) => b.id === carla.id).status, "revoked");

    step("a box of ten files: Delen in sight without scrolling, at both window sizes");
    const expires = new Date(Date.now() + 7 * 86400e3).toISOString().replace(/\.\d{3}Z$/, "Z");
    const ten = ok(await call(page, "CreateBox", { recipientEmail: "dirk@zelvo.test", expiresAt: expires, description: "" }), "CreateBox");
    const tenDir = path.join(dir, "tien");
    fs.mkdirSync(tenDir);
    const tenFiles = Array.from({ length: 10 }, (_, i) => {
      const f = path.join(tenDir, `deel-${String(i + 1).padStart(2, "0")}.txt`);
      fs.writeFileSync(f, `deel ${i + 1}\n`.repeat(100 * (i + 1)));
      return f;
    });
    const tenOffer = ok(await call(page, "OfferPaths", "dialog", tenFiles), "OfferPaths");
    ok(await call(page, "AcceptOffer", tenOffer.id, ten.id), "AcceptOffer");
    await page.locator("#nav").getByRole("button", { name: "Mijn pakketten" }).click();
    await page.locator(`[data-box="${ten.id}"] .card-open`).click();
    await page.locator("main h1", { hasText: "Pakket voor dirk@zelvo.test" }).waitFor();
    await until(async () => (await page.locator("main .file-row .done-mark").count()) === 10);
    const tenShare = page.getByRole("button", { name: "Delen", exact: true });
    await until(async () => !(await tenShare.isDisabled()));
    for (const [w, h] of [[980, 740], [560, 480]]) {
      xdo(TRAY_DISPLAY, "windowsize", win, String(w), String(h));
      await until(async () => (await page.evaluate(() => [innerWidth, innerHeight])).join("x") === `${w}x${h}`);
      await page.evaluate(() => window.scrollTo(0, 0));
      const hit = await tenShare.evaluate((b) => {
        const r = b.getBoundingClientRect();
        return { inView: r.top >= 0 && r.bottom <= innerHeight, onTop: document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2) === b, scrolled: scrollY };
      });
      assert.deepEqual(hit, { inView: true, onTop: true, scrolled: 0 }, `Delen at ${w}x${h}`);
      // A click where it shows, at the top of the page, reaches it.
      const box = await tenShare.boundingBox();
      await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
      const ask = page.locator("dialog", { hasText: "Pakket delen?" });
      await ask.getByRole("button", { name: "Annuleren" }).click();
      await ask.waitFor({ state: "detached" });
    }
    await check(page, win, "detail-ten");

    step("a slow upload reads its bytes, its speed and the time left");
    // Every block waits 700 ms at the service, so however fast the machine,
    // the upload takes seconds and the row has confirmations to measure.
    await dev.faults("POST", { seed: 1, faults: [{ route: "storage.block", delayMs: 700 }] });
    const slow = path.join(tenDir, "traag.bin");
    fs.writeFileSync(slow, crypto.randomBytes(64 * 1024 * 1024));
    const slowOffer = ok(await call(page, "OfferPaths", "dialog", [slow]), "OfferPaths");
    ok(await call(page, "AcceptOffer", slowOffer.id, ten.id), "AcceptOffer");
    const slowRow = page.locator("main .file-row", { hasText: "traag.bin" });
    await slowRow.locator(".job-progress", { hasText: /^\d+(,\d)? MB van 64,0 MB · \d+(,\d)? (kB|MB)\/s · nog \d+:\d{2}$/ }).waitFor();
    await checkView(page, win, "detail-speed");
    await dev.faults("DELETE");
    await slowRow.locator(".job-status", { hasText: /^Klaar$/ }).waitFor();

    assert.deepEqual(problems, []);
  } finally {
    await prog.stop();
    await dev.remove();
  }
});
