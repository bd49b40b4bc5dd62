// The offline banner in the real program: the service goes away, the
// banner says so and its button "Nu opnieuw proberen" asks again at once,
// saying so when the service is still gone; once the service is back the
// button clears the banner, and without the button the program notices the
// service by itself at its next try, while the user does nothing.
import { test } from "node:test";
import assert from "node:assert/strict";
import { startProgram, startDevserver, call, checkView } from "./lib.mjs";

const step = (s) => console.log(`step: ${s}`);

test("offline banner: try now, and gone by itself", async () => {
  const dev = await startDevserver();
  const prog = await startProgram();
  try {
    const page = await prog.page();
    const win = await prog.window();
    const ok = (r, what) => { assert.equal(r.error, null, `${what}: ${JSON.stringify(r.error)}`); return r.value; };
    await page.locator("main h1", { hasText: "Inloggen" }).waitFor();
    ok(await call(page, "SetServer", dev.origin), "SetServer");
    ok(await call(page, "SignInDev", "anna@zelvo.test"), "SignInDev");
    await page.locator("main h1", { hasText: "Mijn pakketten" }).waitFor();
    const banner = page.locator("#banner .notice-info", { hasText: "Geen verbinding met de server." });
    const tryNow = banner.getByRole("button", { name: "Nu opnieuw proberen" });
    // The service goes; the next request tells the program so.
    const goOffline = async () => {
      await dev.kill();
      assert.notEqual((await call(page, "ListBoxes")).error, null, "a request to a stopped service succeeded");
      await banner.waitFor();
    };

    step("service gone: the banner, and trying now says it is still gone");
    await goOffline();
    await tryNow.click();
    await banner.locator(".notice-detail", { hasText: "Nog steeds geen verbinding. Zelvo blijft het vanzelf proberen." }).waitFor();
    await checkView(page, win, "offline-banner");

    step("service back, button pressed: the banner goes");
    // The program's own next try may come first and clear the banner
    // before the click; then the service goes again and the press is
    // tried anew, a few times at most.
    let pressed = false;
    for (let round = 0; round < 3 && !pressed; round++) {
      if (round > 0) await goOffline();
      await dev.again();
      pressed = await tryNow.click({ timeout: 10000 }).then(() => true, () => false);
      await banner.waitFor({ state: "detached" });
    }
    assert.ok(pressed, "the program's own tries cleared the banner before every press");

    step("without the button: gone at the program's next try");
    await goOffline();
    await dev.again();
    await banner.waitFor({ state: "detached" });
    assert.equal((await call(page, "Status")).value.online, true);
  } finally {
    await prog.stop();
    await dev.stop();
  }
});
