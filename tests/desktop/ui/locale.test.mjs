// The program speaks Dutch whatever the process's locale: with LANG=C
// the page's date field still reads day, month, year (dd-mm-jjjj), and the
// page reports a Dutch locale to its own formatting code.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import readline from "node:readline";
import { startProgram, call, checkView, tmpdir, exited, DEVSERVER_BIN } from "./lib.mjs";
import fs from "node:fs";

async function devService() {
  const data = tmpdir("zelvo-ui-locale-dev-");
  const child = spawn(DEVSERVER_BIN, ["--data", data, "--addr", "127.0.0.1:0", "--quiet"], { stdio: ["ignore", "pipe", "inherit"] });
  const rl = readline.createInterface({ input: child.stdout });
  const origin = await new Promise((resolve, reject) => {
    rl.once("line", (l) => resolve(l.trim()));
    child.once("exit", (c) => reject(new Error(`zelvo-devserver ended with ${c}`)));
  });
  return {
    origin,
    async remove() {
      if (child.exitCode === null) { child.kill("SIGTERM"); await exited(child); }
      fs.rmSync(data, { recursive: true, force: true });
    },
  };
}

// The date field's parts as the engine lays them out: its inner spin
// buttons in the accessibility tree, in the order they are shown, each
// with the value it shows. With the session's locale in charge, LANG=C
// gave month, day, year ("Month", "Day", "Year").
async function dateParts(page, selector) {
  const cdp = await page.context().newCDPSession(page);
  try {
    const { root } = await cdp.send("DOM.getDocument", { depth: 0 });
    const { nodeId } = await cdp.send("DOM.querySelector", { nodeId: root.nodeId, selector });
    const { nodes } = await cdp.send("Accessibility.getFullAXTree");
    const byId = new Map(nodes.map((n) => [n.nodeId, n]));
    const { node } = await cdp.send("DOM.describeNode", { nodeId });
    const out = [];
    const walk = (n) => {
      if (!n) return;
      if (n.role?.value === "spinbutton") out.push({ name: n.name?.value, text: n.properties?.find((p) => p.name === "valuetext")?.value?.value ?? n.value?.value });
      for (const c of n.childIds ?? []) walk(byId.get(c));
    };
    walk(nodes.find((n) => n.backendDOMNodeId === node.backendNodeId));
    return out;
  } finally {
    await cdp.detach();
  }
}

test("with LANG=C the new-box form's date field and the page's locale are Dutch", async () => {
  const dev = await devService();
  const prog = await startProgram({ env: { LANG: "C", LC_ALL: "C", LANGUAGE: "" } });
  try {
    const page = await prog.page();
    const win = await prog.window();
    await page.locator("main h1", { hasText: "Inloggen" }).waitFor();
    const r = await call(page, "SetServer", dev.origin);
    assert.equal(r.error, null, JSON.stringify(r.error));
    await page.getByLabel("E-mailadres").fill("anna@zelvo.test");
    await page.getByRole("button", { name: "Inloggen", exact: true }).click();
    await page.locator("main h1", { hasText: "Mijn pakketten" }).waitFor();
    await page.locator("#nav").getByRole("button", { name: "Mijn pakketten" }).click();
    await page.locator("main").getByRole("button", { name: "Nieuw pakket" }).click();
    await page.locator("main h1", { hasText: "Nieuw pakket" }).waitFor();
    const field = page.getByLabel("Verloopdatum");
    // A date the form accepts (its year cannot change between min and max,
    // so the engine shows the year as fixed) whose day and month differ,
    // so that their order shows.
    const min = await field.getAttribute("min");
    const d = new Date(`${min}T12:00:00Z`);
    while (d.getUTCDate() === d.getUTCMonth() + 1) d.setUTCDate(d.getUTCDate() + 1);
    const [yyyy, mm, dd] = d.toISOString().slice(0, 10).split("-");
    await field.fill(`${yyyy}-${mm}-${dd}`);
    const id = await field.getAttribute("id");
    const seen = {
      language: await page.evaluate(() => navigator.language),
      intl: await page.evaluate(() => Intl.DateTimeFormat().resolvedOptions().locale),
      parts: await dateParts(page, `#${id}`),
    };
    assert.deepEqual(seen.parts, [{ name: "Dag", text: dd }, { name: "Maand", text: mm }, { name: "Jaar", text: yyyy }],
      `the field's parts in order: ${JSON.stringify(seen)}`);
    for (const [what, tag] of [["navigator.language", seen.language], ["Intl", seen.intl]]) {
      assert.match(tag, /^nl(-NL)?$/, `${what}: ${JSON.stringify(seen)}`);
    }
    await checkView(page, win, "newbox-lang-c");
  } finally {
    await prog.stop();
    await dev.remove();
  }
});
