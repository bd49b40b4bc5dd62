// A locked keyring in the real program: the test session's gnome-keyring
// with its collection locked through the Secret Service's Lock call, and
// its real prompter (gcr-prompter) on the tray display. While the prompt
// waits, the rest of the program goes on; a dismissed prompt is said where
// the user acted; quitting with a prompt open ends the program; started
// again, the program works once the keyring is unlocked.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { startProgram, startDevserver, call, until, findWindow, xdo, WAIT_MS, TRAY_DISPLAY } from "./lib.mjs";

const step = (s) => console.log(`step: ${s}`);
const PASSWORD = "zelvo-test-keyring";  // with_keyring.sh gives the login keyring this one
const LOCKED = "De sleutelopslag van het systeem is vergrendeld of het ontgrendelen is afgebroken.";

function dbus(...args) {
  return execFileSync("dbus-send", ["--session", "--print-reply", "--dest=org.freedesktop.secrets", "/org/freedesktop/secrets", ...args]).toString();
}
function lockKeyring() {
  const path = dbus("org.freedesktop.Secret.Service.ReadAlias", "string:default").match(/object path "([^"]+)"/)[1];
  dbus("org.freedesktop.Secret.Service.Lock", `array:objpath:${path}`);
}
const prompt = () => findWindow(TRAY_DISPLAY, "[Kk]eyring");

// A promise's value, or a failure naming `what` when it has none after
// WAIT_MS (a call held up behind the prompt would never answer).
async function within(promise, what) {
  let timer;
  const late = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`${what}: no answer after ${WAIT_MS / 1000} s`)), WAIT_MS); });
  try {
    return await Promise.race([promise, late]);
  } finally {
    clearTimeout(timer);
  }
}

test("a locked keyring: the prompt holds up nothing else, its dismissal is said, quitting ends, the next start works once unlocked", async () => {
  // The bus starts the keyring's prompter with this display.
  execFileSync("dbus-update-activation-environment", [`DISPLAY=${TRAY_DISPLAY}`]);
  const dev = await startDevserver();
  let prog = await startProgram({ server: dev.origin });
  try {
    let page = await prog.page();
    const ok = (r, what) => { assert.equal(r.error, null, `${what}: ${JSON.stringify(r.error)}`); return r.value; };
    const expires = new Date(Date.now() + 7 * 86400e3).toISOString().replace(/\.\d{3}Z$/, "Z");
    ok(await call(page, "SignInDev", "anna@zelvo.test"), "SignInDev");
    const first = ok(await call(page, "CreateBox", { recipientEmail: "bob@zelvo.test", expiresAt: expires, description: "" }), "CreateBox");
    await page.locator("main h1", { hasText: "Mijn pakketten" }).waitFor();
    lockKeyring();

    step("a new box asks to unlock; meanwhile the rest goes on");
    const create = async () => {
      await page.locator("#nav").getByRole("button", { name: "Mijn pakketten" }).click();
      await page.getByRole("button", { name: "Nieuw pakket" }).click();
      await page.getByLabel("E-mailadres van de ontvanger").fill("eva@zelvo.test");
      await page.getByRole("button", { name: "Pakket aanmaken" }).click();
      return until(prompt);
    };
    await create();
    const listed = ok(await within(call(page, "ListBoxes"), "ListBoxes while the prompt waits"), "ListBoxes");
    assert.deepEqual(listed.map((b) => [b.id, b.key]), [[first.id, "unknown"]]);
    assert.equal(ok(await within(call(page, "Status"), "Status while the prompt waits"), "Status").account.email, "anna@zelvo.test");

    step("dismissed: said in the form");
    xdo(TRAY_DISPLAY, "key", "Escape");
    await page.locator("main .message .notice-error", { hasText: LOCKED }).waitFor();
    await until(() => !prompt());
    assert.equal(await page.getByRole("button", { name: "Pakket aanmaken" }).isDisabled(), false);
    assert.equal(ok(await call(page, "ListBoxes"), "ListBoxes").length, 1, "nothing was created");

    step("quitting while a prompt waits ends the program");
    await page.getByRole("button", { name: "Pakket aanmaken" }).click();
    await until(prompt);
    prog.child.kill("SIGTERM");
    let timer;
    const end = await Promise.race([prog.exited(), new Promise((r) => { timer = setTimeout(() => r("still running"), WAIT_MS); })]);
    clearTimeout(timer);
    assert.deepEqual(end, { code: 0, signal: null });
    await prog.stop();  // its DevTools connection
    // The prompt is the keyring's own window and outlives its caller (the
    // keyring daemon of Debian 12 does not survive a prompt taken back by
    // its caller); the person closes it.
    if (prompt()) xdo(TRAY_DISPLAY, "key", "Escape");
    await until(() => !prompt());

    step("started again: the keyring unlocked at its prompt, everything works");
    prog = await startProgram({ home: prog.home });
    page = await prog.page();
    await until(prompt);
    xdo(TRAY_DISPLAY, "type", PASSWORD);
    xdo(TRAY_DISPLAY, "key", "Return");
    await until(() => !prompt());
    await page.locator(`[data-box="${first.id}"]`).waitFor();
    const second = ok(await call(page, "CreateBox", { recipientEmail: "eva@zelvo.test", expiresAt: expires, description: "" }), "CreateBox");
    const keys = Object.fromEntries(ok(await call(page, "ListBoxes"), "ListBoxes").map((b) => [b.id, b.key]));
    assert.deepEqual(keys, { [first.id]: "present", [second.id]: "present" });
  } finally {
    await prog.stop();
    await dev.stop();
  }
});
