// Files dropped on the window reach the page as "shell:drop" with their
// paths, and nothing else happens: the view does not open the files.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { execFileSync } from "node:child_process";
import { startProgram, bridgeReady, until, TRAY_DISPLAY, XDROP } from "./lib.mjs";

test("a drop of two files gives one shell:drop event with both paths", async () => {
  const prog = await startProgram();
  try {
    const page = await prog.page();
    await bridgeReady(page);
    await page.evaluate(() => {
      window.drops = [];
      window.zelvoBridge.on("shell:drop", (d) => window.drops.push(d));
    });
    const a = path.join(prog.home.root, "plan A.pdf");
    const b = path.join(prog.home.root, "begroting.xlsx");
    fs.writeFileSync(a, "a");
    fs.writeFileSync(b, "b");
    const win = await prog.window();
    const uri = (p) => "file://" + p.split("/").map(encodeURIComponent).join("/");
    execFileSync(XDROP, [win, "300", "300", uri(a), uri(b)], { env: { ...process.env, DISPLAY: TRAY_DISPLAY } });
    const drops = await until(async () => {
      const d = await page.evaluate(() => window.drops);
      return d.length ? d : null;
    });
    assert.deepEqual(drops, [{ paths: [a, b] }]);
    // The page stayed where it was.
    const origin = await page.evaluate(() => location.pathname);
    assert.equal(origin, "/");
  } finally {
    await prog.stop();
  }
});
