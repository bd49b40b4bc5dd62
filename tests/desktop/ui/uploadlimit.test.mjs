// The upload limit in the real program's settings: switched on with a
// limit typed the Dutch way, kept in the data directory and shown again
// after a restart; a nonsense value is refused in place; switched off.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { startProgram, newHome, checkView, until } from "./lib.mjs";

const step = (s) => console.log(`step: ${s}`);

test("upload limit: on, kept across a restart, refused nonsense, off", async () => {
  const home = newHome();
  const file = path.join(home.config, "Zelvo", "uploadlimit.json");
  const saved = () => (fs.existsSync(file) ? JSON.parse(fs.readFileSync(file, "utf8")).kbit : null);
  const openSettings = async (page) => {
    await page.locator("#nav").getByRole("button", { name: "Instellingen" }).click();
    await page.locator("main h1", { hasText: "Instellingen" }).waitFor();
  };
  let prog = await startProgram({ home });
  try {
    let page = await prog.page();
    const win = await prog.window();
    await page.locator("main h1", { hasText: "Inloggen" }).waitFor();
    await openSettings(page);

    step("off at first; switched on with the suggested 10 Mbit/s");
    const on = page.getByLabel("Uploadsnelheid beperken");
    const rate = page.getByLabel("Hoogstens, in Mbit/s");
    assert.equal(await on.isChecked(), false);
    assert.equal(await rate.isDisabled(), true);
    await on.check();
    await page.locator("main .notice-ok", { hasText: "Uploads gaan nu samen met hoogstens 10 Mbit/s." }).waitFor();
    assert.equal(saved(), 10000);

    step("a limit typed with a comma");
    await rate.fill("2,5");
    await page.getByRole("button", { name: "Snelheid opslaan" }).click();
    await page.locator("main .notice-ok", { hasText: "hoogstens 2,5 Mbit/s" }).waitFor();
    assert.equal(saved(), 2500);
    await checkView(page, win, "settings-upload-limit");

    step("nonsense is refused where it was typed, and nothing changes");
    await rate.fill("snel");
    await page.getByRole("button", { name: "Snelheid opslaan" }).click();
    await page.locator("main .notice-error", { hasText: "Vul een snelheid in van 0,01 tot 100.000 Mbit/s." }).waitFor();
    assert.equal(saved(), 2500);

    step("kept across a restart");
    await prog.stop();
    prog = await startProgram({ home });
    page = await prog.page();
    await page.locator("main h1", { hasText: "Inloggen" }).waitFor();
    await openSettings(page);
    await until(async () => (await page.getByLabel("Hoogstens, in Mbit/s").inputValue()) === "2,5");
    assert.equal(await page.getByLabel("Uploadsnelheid beperken").isChecked(), true);

    step("off");
    await page.getByLabel("Uploadsnelheid beperken").uncheck();
    await page.locator("main .notice-ok", { hasText: "Uploads gaan weer zo snel als de verbinding toelaat." }).waitFor();
    assert.equal(saved(), 0);
  } finally {
    await prog.stop();
  }
});
