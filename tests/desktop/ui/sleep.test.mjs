// Sleep and network changes in the real program: NetworkManager and logind
// are stood in for on a private bus that the program takes as its system
// bus. Before the machine "sleeps" a running upload stops (waiting, not the
// user's pause) and the delay lock is given back; after waking the upload
// goes on and the service holds it sealed with the link's key. Without those
// services the program says so in its log.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import readline from "node:readline";
import { startProgram, startDevserver, newHome, call, until, exited, tmpdir, sealcheck } from "./lib.mjs";

const step = (s) => console.log(`step: ${s}`);

// A dbus-daemon of its own and the stand-ins on it; `say` sends a command
// and gives the stand-in's answer.
async function standinBus() {
  const dir = tmpdir("zelvo-ui-bus-");
  const daemon = spawn("dbus-daemon", ["--session", "--nofork", "--print-address=1", `--address=unix:dir=${dir}`], { stdio: ["ignore", "pipe", "ignore"] });
  const address = await new Promise((resolve, reject) => {
    readline.createInterface({ input: daemon.stdout }).once("line", (l) => resolve(l.trim()));
    daemon.once("exit", (c) => reject(new Error(`dbus-daemon ended with ${c}`)));
  });
  const standin = spawn(process.env.ZELVO_BUSSTANDIN_BIN, [address], { stdio: ["pipe", "pipe", "inherit"] });
  const lines = readline.createInterface({ input: standin.stdout });
  const next = () => new Promise((resolve) => lines.once("line", resolve));
  assert.equal(await next(), "ready");
  return {
    address,
    async say(cmd) {
      const answer = next();
      standin.stdin.write(cmd + "\n");
      return answer;
    },
    async stop() {
      standin.stdin.end();
      await exited(standin);
      daemon.kill("SIGTERM");
      await exited(daemon);
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

const logOf = (home) => fs.readFileSync(path.join(home.config, "Zelvo", "logs", "zelvo.log"), "utf8");

test("sleep stops a running upload and waking sends it on", async () => {
  const bus = await standinBus();
  // Slow blocks: the upload is still running when the machine "sleeps".
  const dev = await startDevserver(["--fault", "route=storage.block,delayMs=400"]);
  const home = newHome();
  const prog = await startProgram({ home, env: { DBUS_SYSTEM_BUS_ADDRESS: bus.address } });
  try {
    const page = await prog.page();
    const ok = (r, what) => { assert.equal(r.error, null, `${what}: ${JSON.stringify(r.error)}`); return r.value; };
    await page.locator("main h1", { hasText: "Inloggen" }).waitFor();
    ok(await call(page, "SetServer", dev.origin), "SetServer");
    ok(await call(page, "SignInDev", "anna@zelvo.test"), "SignInDev");
    // The program took logind's delay lock at its start.
    await until(async () => (await bus.say("held")) === "held 1");

    const expires = new Date(Date.now() + 7 * 86400e3).toISOString().replace(/\.\d{3}Z$/, "Z");
    const box = ok(await call(page, "CreateBox", { recipientEmail: "bob@zelvo.test", expiresAt: expires, description: "" }), "CreateBox");
    const file = path.join(home.root, "slaap.bin");
    fs.writeFileSync(file, Buffer.alloc(10 * 1024 * 1024 + 3, 5));
    const offer = ok(await call(page, "OfferPaths", "dialog", [file]), "OfferPaths");
    ok(await call(page, "AcceptOffer", offer.id, box.id), "AcceptOffer");
    const job = async () => ok(await call(page, "Jobs"), "Jobs")[0];
    await until(async () => (await job())?.state === "uploading");

    step("about to sleep: the upload stops and waits, the lock is given back");
    assert.equal(await bus.say("sleep 1"), "ok");
    await until(async () => {
      const j = await job();
      return j.state === "waiting" && j.wait === "offline";
    });
    await until(async () => (await bus.say("held")) === "held 0");
    assert.match(logOf(home), /slaapstand: lopende uploads wachten/);

    step("woken up: it goes on to the end, and the lock is taken again");
    assert.equal(await bus.say("sleep 0"), "ok");
    await until(async () => (await job()) === undefined);
    await until(async () => (await bus.say("held")) === "held 1");
    ok(await call(page, "Share", box.id), "Share");
    const link = ok(await call(page, "ShareLink", box.id), "ShareLink");
    const checked = sealcheck(dev.data, box.id, link, [file]);
    assert.ok(checked.ok, checked.out);
    assert.match(checked.out, /ok slaap\.bin/);
    const log = logOf(home);
    assert.doesNotMatch(log, /geen NetworkManager|geen logind/);
    assert.match(log, /wakker: uploads gaan verder/);
  } finally {
    await prog.stop();
    await dev.stop();
    await bus.stop();
  }
});

test("without NetworkManager and logind the program says so and works as before", async () => {
  const dir = tmpdir("zelvo-ui-nobus-");
  const home = newHome();
  // A system bus address where nothing listens.
  const prog = await startProgram({ home, env: { DBUS_SYSTEM_BUS_ADDRESS: `unix:path=${path.join(dir, "none")}` } });
  try {
    const page = await prog.page();
    await page.locator("main h1", { hasText: "Inloggen" }).waitFor();
    await until(() => fs.existsSync(path.join(home.config, "Zelvo", "logs", "zelvo.log")) &&
      /geen systeembus: netwerkwijzigingen en slaapstand worden niet gevolgd/.test(logOf(home)));
  } finally {
    await prog.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
