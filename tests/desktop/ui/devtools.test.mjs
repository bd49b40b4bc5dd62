// The web engine's remote debugging opens only through the program's own
// development switch: a port asked for in the engine's flags stays closed,
// whatever else the environment passes on.
import { test } from "node:test";
import assert from "node:assert/strict";
import { startProgram, freePort, until } from "./lib.mjs";

async function answers(port) {
  try {
    const r = await fetch(`http://127.0.0.1:${port}/json/version`);
    return r.ok;
  } catch { return false; }
}

test("a remote-debugging port in QTWEBENGINE_CHROMIUM_FLAGS is never opened", async () => {
  const asked = await freePort();
  const flags = `--disable-gpu --remote-debugging-port=${asked} -remote-debugging-address=127.0.0.1 --remote-allow-origins=*`;
  const prog = await startProgram({ env: { QTWEBENGINE_CHROMIUM_FLAGS: flags } });
  try {
    // The engine opens one DevTools server: once either port answers, the
    // other one's fate is settled.
    const which = await until(async () => {
      if (prog.child.exitCode !== null) throw new Error(`zelvo-desktop ended: ${prog.stderr()}`);
      if (await answers(asked)) return "the port from the flags";
      if (await answers(prog.port)) return "the development port";
      return null;
    });
    assert.equal(which, "the development port");
    assert.equal(await answers(asked), false, `port ${asked} from QTWEBENGINE_CHROMIUM_FLAGS answers`);
    // The page itself still loads and calls the program.
    const page = await prog.page();
    await until(() => page.evaluate(() => !!window.zelvoBridge).catch(() => false));
  } finally {
    await prog.stop();
  }
});
