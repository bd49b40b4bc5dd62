// The share link reaches the system clipboard through the host.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { startProgram, startDevserver, call, until, TRAY_DISPLAY } from "./lib.mjs";

test("CopyShareLink puts the box's share link on the X clipboard", async () => {
  const dev = await startDevserver();
  const prog = await startProgram();
  try {
    const page = await prog.page();
    const ok = (r, what) => { assert.equal(r.error, null, `${what}: ${JSON.stringify(r.error)}`); return r.value; };
    ok(await call(page, "SetServer", dev.origin), "SetServer");
    ok(await call(page, "SignInDev", "anna@zelvo.test"), "SignInDev");
    const expires = new Date(Date.now() + 7 * 86400e3).toISOString().replace(/\.\d{3}Z$/, "Z");
    const box = ok(await call(page, "CreateBox", { recipientEmail: "bob@zelvo.test", expiresAt: expires, description: "" }), "CreateBox");
    // A box is shared once its files are up.
    const file = path.join(prog.home.root, "notulen.txt");
    fs.writeFileSync(file, "notulen van de vergadering\n");
    const offer = ok(await call(page, "OfferPaths", "dialog", [file]), "OfferPaths");
    ok(await call(page, "AcceptOffer", offer.id, box.id), "AcceptOffer");
    await until(async () => ok(await call(page, "Jobs"), "Jobs").length === 0, 200);
    ok(await call(page, "Share", box.id), "Share");
    const link = ok(await call(page, "ShareLink", box.id), "ShareLink");
    assert.match(link, /#/);
    ok(await call(page, "CopyShareLink", box.id), "CopyShareLink");
    // The program owns the clipboard; another X client reads the same text.
    const read = () => execFileSync("xclip", ["-o", "-selection", "clipboard"], { env: { ...process.env, DISPLAY: TRAY_DISPLAY } }).toString();
    assert.equal(await until(() => { try { return read(); } catch { return null; } }), link);
  } finally {
    await prog.stop();
    await dev.stop();
  }
});
