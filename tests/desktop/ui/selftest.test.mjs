// "--selftest" of the real program against the real Secret Service (the
// private one run.sh starts) and the real engine.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import { spawnSync } from "node:child_process";
import { BIN, NOPAGE_BIN, TRAY_DISPLAY, tmpdir } from "./lib.mjs";

function selftest(bin, envExtra = {}) {
  const tmp = tmpdir("zelvo-ui-tmp-");
  const r = spawnSync(bin, ["--selftest"], {
    env: { ...process.env, DISPLAY: TRAY_DISPLAY, TMPDIR: tmp, ...envExtra },
    encoding: "utf8",
  });
  const left = fs.readdirSync(tmp);
  fs.rmSync(tmp, { recursive: true, force: true });
  return { code: r.status, out: r.stdout, err: r.stderr, left };
}

// The items the program keeps in the Secret Service, sorted: the service
// lists them in no fixed order.
function storedItems() {
  const r = spawnSync("secret-tool", ["search", "--all", "service", "nl.zelvo.desktop"], { encoding: "utf8" });
  return (r.stdout + r.stderr).split("\n").filter((l) => l.startsWith("attribute.account = ")).map((l) => l.slice(20)).sort();
}

test("--selftest passes on this machine, prints the report, and leaves nothing behind", () => {
  // The look-up sees the program's items (one stored here by hand).
  spawnSync("secret-tool", ["store", "--label=probe", "service", "nl.zelvo.desktop", "account", "probe/item"], { input: "x" });
  assert.ok(storedItems().includes("probe/item"));
  const before = storedItems();
  const r = selftest(BIN);
  assert.equal(r.code, 0, r.out + r.err);
  const lines = r.out.split("\n");
  assert.equal(lines[0], "Zelvo 0.1.2 zelftest");
  assert.match(lines[1], /^ok   frontend: \d+ bestanden ingebouwd$/);
  assert.equal(lines[2], "ok   sleutelopslag: 5000 bytes geschreven, gelezen en verwijderd");
  assert.equal(lines[3], "ok   kern: gestart, vergrendeling werkt, afgesloten");
  assert.equal(lines[4], "ok   systeem: in orde");
  assert.equal(lines[5], "ZELFTEST GESLAAGD");
  assert.equal(lines.length, 7);  // and the final line feed
  assert.deepEqual(r.left, [], "no zelvo-selftest- folder remains");
  const after = storedItems();
  assert.deepEqual(after.filter((a) => a.startsWith("selftest/")), []);
  assert.deepEqual(after, before);
  spawnSync("secret-tool", ["clear", "service", "nl.zelvo.desktop", "account", "probe/item"]);
});

test("--selftest of a build without the page fails frontend, runs the rest, exits 1", () => {
  const r = selftest(NOPAGE_BIN);
  assert.equal(r.code, 1);
  const lines = r.out.split("\n");
  assert.match(lines[1], /^FOUT frontend: frontend: niet gebouwd/);
  assert.equal(lines[2], "ok   sleutelopslag: 5000 bytes geschreven, gelezen en verwijderd");
  assert.equal(lines[3], "ok   kern: gestart, vergrendeling werkt, afgesloten");
  assert.equal(lines[5], "ZELFTEST MISLUKT");
  assert.deepEqual(r.left, []);
});

test("--selftest without a display fails systeem", () => {
  const r = selftest(BIN, { DISPLAY: "", WAYLAND_DISPLAY: "" });
  assert.equal(r.code, 1);
  assert.match(r.out, /\nFOUT systeem: geen beeldscherm/);
  const r2 = selftest(BIN, { DISPLAY: ":997", WAYLAND_DISPLAY: "" });
  assert.equal(r2.code, 1);
  assert.match(r2.out, /\nFOUT systeem: het beeldscherm :997 antwoordt niet\n/);
});

test("a build without the page says so and stops before any window", () => {
  const home = tmpdir("zelvo-ui-home-");
  const r = spawnSync(NOPAGE_BIN, [], { env: { ...process.env, DISPLAY: TRAY_DISPLAY, XDG_CONFIG_HOME: home }, encoding: "utf8" });
  assert.equal(r.status, 1);
  assert.match(r.stderr, /^Zelvo: frontend: niet gebouwd .*\n$/);
  assert.equal(r.stdout, "");
  fs.rmSync(home, { recursive: true, force: true });
});
