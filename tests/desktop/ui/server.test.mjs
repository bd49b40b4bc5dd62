// A changed server address in the real program: started on one
// development service, pointed at another through the settings view; the
// sign-in, the box and its upload all reach the second, and the first is
// asked nothing more (its request log says so).
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import readline from "node:readline";
import { startProgram, startDevserver, call, until, exited, tmpdir, DEVSERVER_BIN } from "./lib.mjs";

const step = (s) => console.log(`step: ${s}`);

// A development service whose request log the test reads.
async function loggedService() {
  const data = tmpdir("zelvo-ui-server-dev-");
  const child = spawn(DEVSERVER_BIN, ["--data", data, "--addr", "127.0.0.1:0"], { stdio: ["ignore", "pipe", "pipe"] });
  const requests = [];
  readline.createInterface({ input: child.stderr }).on("line", (l) => {
    try {
      const r = JSON.parse(l);
      if (r.path) requests.push(`${r.method} ${r.path}`);
    } catch { /* the banner line */ }
  });
  const origin = await new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).once("line", (l) => resolve(l.trim()));
    child.once("exit", (c) => reject(new Error(`zelvo-devserver ended with ${c}`)));
  });
  return {
    origin, requests,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill("SIGTERM");
        await exited(child);
      }
      fs.rmSync(data, { recursive: true, force: true });
    },
  };
}

async function boxesAt(origin) {
  const r = await fetch(`${origin}/api/v1/boxes`, { headers: { authorization: "Bearer dev:wisselaar@zelvo.test" } });
  assert.equal(r.status, 200);
  return (await r.json()).boxes;
}

test("an address changed in the settings is the one used: sign-in, box and upload at the new service, nothing at the old", async () => {
  const first = await loggedService();
  const second = await startDevserver();
  const prog = await startProgram({ server: first.origin });
  try {
    const page = await prog.page();
    const ok = (r, what) => { assert.equal(r.error, null, `${what}: ${JSON.stringify(r.error)}`); return r.value; };

    step("connected to the first service");
    await page.locator("main .hint", { hasText: `Server: ${first.origin}` }).waitFor();
    await page.getByLabel("E-mailadres").waitFor();
    await until(() => first.requests.includes("GET /api/v1/config"));

    step("the second service's address through the settings");
    await page.locator("#nav").getByRole("button", { name: "Instellingen" }).click();
    await page.locator("main h1", { hasText: "Instellingen" }).waitFor();
    await page.getByLabel("Adres van de server").fill(second.origin);
    await page.getByRole("button", { name: "Adres opslaan" }).click();
    await page.locator("main .notice-ok", { hasText: "Het adres van de server is gewijzigd." }).waitFor();
    const asked = first.requests.length;
    await page.getByRole("button", { name: "Terug", exact: true }).click();

    step("development sign-in, then a box with one file");
    await page.locator("main .hint", { hasText: `Server: ${second.origin}` }).waitFor();
    await page.getByLabel("E-mailadres").fill("wisselaar@zelvo.test");
    await page.getByRole("button", { name: "Inloggen", exact: true }).click();
    await page.locator("main h1", { hasText: "Mijn pakketten" }).waitFor();
    const expires = new Date(Date.now() + 7 * 86400e3).toISOString().replace(/\.\d{3}Z$/, "Z");
    const box = ok(await call(page, "CreateBox", { recipientEmail: "bob@zelvo.test", expiresAt: expires, description: "" }), "CreateBox");
    const file = path.join(prog.home.root, "verslag.txt");
    fs.writeFileSync(file, "inhoud voor de tweede server");
    const offer = ok(await call(page, "OfferPaths", "dialog", [file]), "OfferPaths");
    ok(await call(page, "AcceptOffer", offer.id, box.id), "AcceptOffer");
    await until(async () => ok(await call(page, "Jobs"), "Jobs").length === 0);

    step("everything at the second service, nothing more at the first");
    const held = (await boxesAt(second.origin)).find((b) => b.id === box.id);
    assert.ok(held, "the box is at the second service");
    assert.equal(held.fileCount, 1);
    assert.deepEqual(first.requests.slice(asked), [], "requests to the first service after the change");
    assert.deepEqual(await boxesAt(first.origin), []);
    const config = JSON.parse(fs.readFileSync(path.join(prog.home.config, "Zelvo", "config.json"), "utf8"));
    assert.equal(config.serverUrl, second.origin);
    assert.equal(config.account.email, "wisselaar@zelvo.test");
  } finally {
    await prog.stop();
    await second.stop();
    await first.stop();
  }
});
