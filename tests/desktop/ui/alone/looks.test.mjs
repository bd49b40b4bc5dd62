// The frame's busier states (queue bar, banners, notices, a dialog) at the
// window's full and minimum size, light and dark: axe finds nothing, nothing
// sticks out sideways, and the screenshots go where a person can look.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { createRequire } from "node:module";
import { serve, launch, open, answers, reply, job, emit, SIGNED_IN } from "./harness.mjs";

const require = createRequire(import.meta.url);
const AXE = fs.readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");
const SHOTS = process.env.ZELVO_SCREENSHOTS;

let srv, browser;
before(async () => { srv = await serve(); browser = await launch(); });
after(async () => { await browser?.close(); await srv?.close(); });

const settle = (page) => page.evaluate(async () => {
  await Promise.all(document.getAnimations().map((a) => a.finished.catch(() => {})));
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
});

async function look(page, name) {
  for (const [w, h] of [[980, 740], [560, 480]]) {
    await page.setViewportSize({ width: w, height: h });
    for (const scheme of ["light", "dark"]) {
      await page.emulateMedia({ colorScheme: scheme });
      await settle(page);
      await page.evaluate(AXE);
      const violations = await page.evaluate(async () => (await window.axe.run(document, { resultTypes: ["violations"] }))
        .violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`));
      assert.deepEqual(violations, [], `axe on ${name} ${w}x${h} ${scheme}`);
      const [sw, iw] = await page.evaluate(() => [document.documentElement.scrollWidth, innerWidth]);
      assert.ok(sw <= iw, `${name} ${w}x${h}: ${sw} wide in ${iw}`);
      if (SHOTS) {
        fs.mkdirSync(SHOTS, { recursive: true });
        await page.screenshot({ path: path.join(SHOTS, `alone-${name}-${w}x${h}-${scheme}.png`) });
      }
    }
  }
}

test("signed in with uploads, banners and notices", async () => {
  const long = "een-heel-lang-bestandsnaam-zonder-spaties-".repeat(4) + ".pdf";
  const pg = await open(browser, srv.origin, { answers: answers({
    Status: reply({ ...SIGNED_IN, online: false, graph: "interaction" }),
    Jobs: reply([job("j1", "uploading", 30 << 20, 100 << 20), job("j2", "waiting", 0, 10, { wait: "offline" }), job("j3", "paused", 1, 10),
      job("j4", "failed", 0, 10, { error: { code: "x", message: "Het bestand is gewijzigd.", retryable: false } })]),
    ListBoxes: reply([
      { id: "b1", status: "open", recipientEmail: "bob@voorbeeld.nl", expiresAt: "2027-01-14T10:00:00Z", createdAt: "2026-12-31T10:00:00Z", sharedAt: null, fileCount: 3, totalBytes: 123456789, manifestVersion: 2, key: "" },
      { id: "b2", status: "shared", recipientEmail: "carla.de.jong-van-der-berg@een-lange-organisatienaam.example", expiresAt: "2027-01-02T10:00:00Z", createdAt: "2026-12-20T10:00:00Z", sharedAt: "2026-12-21T10:00:00Z", fileCount: 1, totalBytes: 1024, manifestVersion: 1, key: "" },
      { id: "b3", status: "expired", recipientEmail: "dirk@voorbeeld.nl", expiresAt: "2026-12-01T10:00:00Z", createdAt: "2026-11-20T10:00:00Z", sharedAt: null, fileCount: 0, totalBytes: 0, manifestVersion: 1, key: "" },
    ]),
  }) }, "main .card");
  try {
    const { page } = pg;
    await emit(page, "zelvo:notice", { level: "info", code: "", message: "1 upload hervat." });
    await emit(page, "zelvo:notice", { level: "error", code: "x", message: `Kon ${long} niet lezen.` });
    await page.locator("#notices .notice-error").waitFor();
    await look(page, "busy");
    await page.getByRole("button", { name: "Wachtrij tonen" }).click();
    await page.locator("main h1", { hasText: "Wachtrij" }).waitFor();
    await look(page, "queue");
    await page.locator("#nav").getByRole("button", { name: "Instellingen" }).click();
    await page.getByRole("button", { name: "Zelvo afsluiten" }).click();
    await page.locator("dialog.dialog").waitFor();
    await look(page, "quit-dialog");
    assert.deepEqual(pg.problems, []);
  } finally {
    await pg.close();
  }
});

test("login states: connecting, a wrong address, Microsoft sign-in waiting", async () => {
  const states = [
    ["connecting", { ...SIGNED_IN, account: null, authMode: "", online: false }],
    ["wrong-address", { ...SIGNED_IN, account: null, authMode: "", online: false, connectError: { code: "server_invalid", message: "Het adres van de server is ongeldig.", retryable: false } }],
    ["entra", { ...SIGNED_IN, account: null, authMode: "entra" }],
  ];
  for (const [name, status] of states) {
    const pg = await open(browser, srv.origin, { answers: answers({ Status: reply(status), SignIn: "__hold__" }) }, "main h1");
    try {
      if (name === "entra") await pg.page.getByRole("button", { name: "Inloggen met Microsoft" }).click();
      await look(pg.page, `login-${name}`);
      assert.deepEqual(pg.problems, []);
    } finally {
      await pg.close();
    }
  }
});
