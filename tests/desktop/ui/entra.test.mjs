// The program in the Entra sign-in mode: the development service checks
// signed tokens, Microsoft's sign-in, Graph and SharePoint are stand-ins on
// loopback (tests/desktop/msstandin.cc) that the program reaches through
// its development switch. The user signs in through the browser, and a
// hand-off link from SharePoint becomes an offer that she confirms into a
// new box; the file is read from the drive, sealed and uploaded, and the
// service holds it, checked with the key from the link.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import readline from "node:readline";
import { startProgram, newHome, until, exited, tmpdir, call, checkView, sealcheck, secondStart, DEVSERVER_BIN } from "./lib.mjs";

const MSSTANDIN = process.env.ZELVO_MSSTANDIN_BIN;
const step = (s) => console.log(`step: ${s}`);

// A program's first line of output, parsed by `parse`.
function firstLine(child, what, parse) {
  const rl = readline.createInterface({ input: child.stdout });
  return new Promise((resolve, reject) => {
    rl.once("line", (l) => resolve(parse(l.trim())));
    child.once("exit", (c) => reject(new Error(`${what} ended with ${c}`)));
  });
}

test("Entra mode: sign-in through the browser, a SharePoint hand-off confirmed into a new box and uploaded", async () => {
  const scratch = tmpdir("zelvo-ui-entra-");
  const keyFile = path.join(scratch, "token.key");
  fs.writeFileSync(keyFile, crypto.randomBytes(48));
  // Two chunks, so that the drive is read in ranges.
  const plan = path.join(scratch, "plan van aanpak.docx");
  fs.writeFileSync(plan, crypto.randomBytes((4 << 20) + 1234));
  const ms = spawn(MSSTANDIN, [keyFile, "ada@contoso.example", "Ada Lovelace", plan], { stdio: ["pipe", "pipe", "inherit"] });
  const data = tmpdir("zelvo-ui-entra-dev-");
  let dev = null;
  let prog = null;
  try {
    const standin = await firstLine(ms, "msstandin", JSON.parse);
    dev = spawn(DEVSERVER_BIN, ["--data", data, "--addr", "127.0.0.1:0", "--quiet", "--auth", "entra",
      "--entra-client-id", standin.clientId, "--entra-authority", standin.authority,
      "--entra-api-scope", standin.apiScope, "--entra-token-key", keyFile], { stdio: ["ignore", "pipe", "inherit"] });
    const origin = await firstLine(dev, "zelvo-devserver", (l) => l);

    const home = newHome();
    prog = await startProgram({ home, env: {
      ZELVO_DEV_STANDINS: [
        `https://login.microsoftonline.com=${standin.entra}`,
        `https://graph.microsoft.com=${standin.graph}`,
        `https://zelvo-my.sharepoint.com=${standin.graph}`,
      ].join(" "),
    } });
    const page = await prog.page();
    const win = await prog.window();
    const problems = [];
    page.on("pageerror", (e) => problems.push(String(e)));
    page.on("console", (m) => { if (m.type() === "error") problems.push(m.text()); });
    const ok = (r, what) => { assert.equal(r.error, null, `${what}: ${JSON.stringify(r.error)}`); return r.value; };
    ok(await call(page, "SetServer", origin), "SetServer");

    step("sign in with Microsoft: the browser is sent to the sign-in page, which redirects back to the program");
    await page.getByRole("button", { name: "Inloggen met Microsoft" }).click();
    const opened = await until(() => {
      const t = fs.existsSync(home.opened) ? fs.readFileSync(home.opened, "utf8").trim() : "";
      return t.startsWith("https://login.microsoftonline.com/") ? t : null;
    });
    // The system browser of the test: the authorize page answers with a
    // redirect to the program's loopback listener, which the browser follows.
    const authorize = await fetch(standin.entra + opened.slice("https://login.microsoftonline.com".length), { redirect: "manual" });
    assert.equal(authorize.status, 302);
    const back = authorize.headers.get("location");
    assert.match(back, /^http:\/\/(127\.0\.0\.1|localhost):\d+[/?]/);
    const landed = await fetch(back);
    assert.equal(landed.status, 200);
    await landed.text();
    await page.locator("#user", { hasText: "Ada Lovelace (ada@contoso.example)" }).waitFor();
    const status = ok(await call(page, "Status"), "Status");
    assert.equal(status.authMode, "entra");
    assert.equal(status.graph, "ok");

    step("a hand-off link from SharePoint: the offer dialog asks first");
    await secondStart(prog, [standin.link]);
    const dlg = page.locator("dialog.offer-dialog");
    await dlg.locator("p", { hasText: "Er is 1 bestand uit SharePoint aangeboden. Wil je dat veilig delen?" }).waitFor();
    assert.equal(await page.evaluate(() => document.activeElement.textContent), "Annuleren");
    const [offer] = ok(await call(page, "Offers"), "Offers");
    assert.equal(offer.kind, "sharepoint");
    assert.equal(offer.described, false, "nothing is read from SharePoint before Doorgaan");
    await checkView(page, win, "offer-sharepoint-question");
    await dlg.getByRole("button", { name: "Doorgaan" }).click();
    await dlg.locator("p", { hasText: "Deze bestanden uit SharePoint zijn aangeboden:" }).waitFor();
    await dlg.locator(".offer-items li", { hasText: "plan van aanpak.docx · " }).waitFor();
    assert.equal(await dlg.getByLabel("Nieuw pakket").isChecked(), true);
    await dlg.getByLabel("E-mailadres van de ontvanger").fill("bob@example.nl");
    await checkView(page, win, "offer-sharepoint-choice");
    await dlg.getByRole("button", { name: "1 bestand toevoegen" }).click();
    await page.locator("main h1", { hasText: "Pakket voor bob@example.nl" }).waitFor();
    await page.locator("#notices .notice-ok", { hasText: "1 bestand toegevoegd." }).waitFor();
    const row = page.locator("main .file-row", { hasText: "plan van aanpak.docx" });
    await row.locator(".job-status", { hasText: /^Klaar/ }).waitFor();
    const share = page.getByRole("button", { name: "Delen", exact: true });
    await until(async () => !(await share.isDisabled()));
    await page.locator("main .file-row .job-status", { hasText: "Klaar · uit SharePoint" }).waitFor();

    step("the service holds the file, sealed with the key of the link");
    const [box] = ok(await call(page, "ListBoxes"), "ListBoxes");
    assert.equal(box.recipientEmail, "bob@example.nl");
    assert.equal(box.fileCount, 1);
    assert.equal(box.totalBytes, fs.statSync(plan).size);
    ok(await call(page, "Share", box.id), "Share");
    const link = ok(await call(page, "ShareLink", box.id), "ShareLink");
    assert.match(link, new RegExp(`^${origin.replace(/[.]/g, "\\.")}/d/${box.id}#k=[A-Za-z0-9_-]{43}$`));
    const sealed = sealcheck(data, box.id, link, [plan]);
    assert.ok(sealed.ok, sealed.out);
    ok(await call(page, "FinishShare", box.id, false), "FinishShare");
    assert.deepEqual(problems, []);
  } finally {
    await prog?.stop();
    if (dev && dev.exitCode === null) {
      dev.kill("SIGTERM");
      await exited(dev);
    }
    ms.stdin.end();
    if (ms.exitCode === null) await exited(ms);
    fs.rmSync(data, { recursive: true, force: true });
    fs.rmSync(scratch, { recursive: true, force: true });
  }
});
