// The frame's busier states (queue bar, banners, notices, a dialog) at the
// window's full and minimum size, light and dark: axe finds nothing, nothing
// sticks out sideways, and the screenshots go where a person can look.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { serve, launch, open, answers, reply, job, emit, look, SIGNED_IN } from "./harness.mjs";

let srv, browser;
before(async () => { srv = await serve(); browser = await launch(); });
after(async () => { await browser?.close(); await srv?.close(); });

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
    await page.locator("#nav").getByRole("button", { name: "Wachtrij" }).click();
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
