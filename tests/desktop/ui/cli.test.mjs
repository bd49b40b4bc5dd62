// The terminal program beside the real window on one data directory: the
// window is signed in and holds a live upload; `zelvo send` hands its files
// to the window (they become an offer there) and ends with status 4 saying
// what did not go with them; the other commands end with status 4 without
// touching anything; the queue's files stay byte for byte as they were.
// Once the window has quit, `zelvo jobs` reads the same queue.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import {
  startProgram, startDevserver, call, until, exited, screenshot, withRunningUpload, watchTotals, totalsWhere, TRAY_DISPLAY,
} from "./lib.mjs";

const CLI = process.env.ZELVO_CLI_BIN;
const step = (s) => console.log(`step: ${s}`);

// The real zelvo on the window's home (data directory, runtime folder and
// the test session's Secret Service); standard output and error are pipes,
// as in a script.
async function zelvo(prog, ...args) {
  const env = { ...process.env, XDG_CONFIG_HOME: prog.home.config, XDG_RUNTIME_DIR: prog.home.run, PATH: prog.env.PATH };
  delete env.QTWEBENGINE_REMOTE_DEBUGGING;
  const child = spawn(CLI, args, { env, stdio: ["ignore", "pipe", "pipe"] });
  let out = "", err = "";
  child.stdout.on("data", (d) => (out += d));
  child.stderr.on("data", (d) => (err += d));
  const e = await exited(child);
  // Both pipes are read to their end before the answer is used.
  await Promise.all([child.stdout, child.stderr].map((s) => (s.readableEnded ? null : new Promise((r) => s.once("end", r)))));
  return { code: e.code, signal: e.signal, out, err };
}

// Every file below the queue folder, by its path there, with its bytes.
function snapshot(dir) {
  const files = {};
  const walk = (d) => {
    for (const ent of fs.readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, ent.name);
      if (ent.isDirectory()) walk(p);
      else files[path.relative(dir, p)] = fs.readFileSync(p).toString("base64");
    }
  };
  walk(dir);
  return files;
}

test("zelvo while the window runs: send hands its files over as an offer, the others refuse, the queue stays as it was", { skip: !CLI && "zelvo is not built" }, async () => {
  const dev = await startDevserver();
  const prog = await startProgram();
  const queue = path.join(prog.home.config, "Zelvo", "queue");
  try {
    const page = await prog.page();
    await watchTotals(page);
    const ok = (r, what) => { assert.equal(r.error, null, `${what}: ${JSON.stringify(r.error)}`); return r.value; };

    step("signed in, one upload held by the service's storage");
    const box = await withRunningUpload(prog, page, dev);
    await totalsWhere(page, (t) => t.active + t.waiting === 1);
    // The job's file is complete once every chunk's fingerprint is in it;
    // from then on the held upload writes nothing more (its retries wait
    // for the service, and waiting is not written down).
    await until(() => {
      const names = fs.existsSync(queue) ? fs.readdirSync(queue).filter((n) => n.endsWith(".job")) : [];
      if (names.length !== 1) return false;
      const [head, ...lines] = fs.readFileSync(path.join(queue, names[0]), "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l));
      return new Set(lines.filter((l) => "fp" in l).map((l) => l.i)).size === head.chunks;
    });
    const [job] = ok(await call(page, "Jobs"), "Jobs");
    assert.ok(["uploading", "waiting"].includes(job.state), JSON.stringify(job));
    const before = snapshot(queue);
    await page.evaluate(() => {
      window.offersSeen = [];
      window.zelvoBridge.on("zelvo:offer", (o) => window.offersSeen.push(o));
    });

    step("zelvo send: the files go to the window as an offer");
    const dir = path.join(prog.home.root, "te versturen");
    fs.mkdirSync(path.join(dir, "map"), { recursive: true });
    fs.writeFileSync(path.join(dir, "offerte.pdf"), "%PDF-1.4 offerte\n");
    fs.writeFileSync(path.join(dir, "map", "bijlage.txt"), "bijlage\n");
    const sent = await zelvo(prog, "send", "--to", "carla@zelvo.test", "--expires", "3", "--description", "Offerte", "--mail",
      path.join(dir, "offerte.pdf"), path.join(dir, "map"));
    assert.equal(sent.code, 4, `status of send: ${JSON.stringify(sent)}`);
    assert.equal(sent.out, "", "no link: nothing was shared from here");
    // What happened, what did not go along, and what to do.
    for (const part of ["Zelvo draait al met deze gegevensmap", "aan het geopende venster aangeboden", "kies daar het pakket",
      "Ontvanger, verloopdatum, omschrijving en --mail zijn niet meegegeven", "sluit Zelvo af", "opnieuw uit"]) {
      assert.ok(sent.err.includes(part), `"${part}" in: ${sent.err}`);
    }
    const offers = await until(async () => {
      const seen = await page.evaluate(() => window.offersSeen);
      return seen.length > 0 ? seen : null;
    });
    assert.equal(offers.length, 1);
    assert.equal(offers[0].origin, "shell");
    assert.deepEqual(offers[0].items.map((i) => [i.path, i.reject]),
      [[path.join(dir, "offerte.pdf"), ""], [path.join(dir, "map", "bijlage.txt"), ""]], "in the order given, the folder as its files");
    const listed = ok(await call(page, "Offers"), "Offers").filter((o) => o.origin === "shell");
    assert.deepEqual(listed.map((o) => o.id), [offers[0].id]);
    // The window asks its user, as for any files offered from outside.
    const dlg = page.locator("dialog.offer-dialog");
    await dlg.locator("p", { hasText: "Er zijn 2 bestanden van deze computer aangeboden. Wil je die veilig delen?" }).waitFor();
    screenshot(TRAY_DISPLAY, await prog.window(), "cli-offer.png");

    step("zelvo jobs, boxes, status: status 4, nothing done");
    for (const args of [["jobs"], ["jobs", "--json"], ["boxes", "--json"], ["status"], ["pause"], ["resume"]]) {
      const r = await zelvo(prog, ...args);
      assert.equal(r.code, 4, `zelvo ${args.join(" ")}: ${JSON.stringify(r)}`);
      assert.equal(r.out, "", `zelvo ${args.join(" ")} printed`);
      for (const part of ["Zelvo draait al met deze gegevensmap: het Zelvo-venster is open", "Er is niets gedaan",
        "de wachtrij is niet aangeraakt", "Gebruik het venster, of sluit Zelvo af"]) {
        assert.ok(r.err.includes(part), `zelvo ${args.join(" ")}: "${part}" in: ${r.err}`);
      }
    }

    step("the window's queue and boxes are as they were");
    assert.deepEqual(snapshot(queue), before);
    const jobs = ok(await call(page, "Jobs"), "Jobs");
    assert.deepEqual(jobs.map((j) => j.id), [job.id]);
    assert.ok(["uploading", "waiting"].includes(jobs[0].state), `still held: ${JSON.stringify(jobs[0])}`);
    assert.deepEqual(ok(await call(page, "ListBoxes"), "ListBoxes").map((b) => b.id), [box.id]);

    step("the window quits; zelvo reads the queue it left");
    await prog.stop();
    assert.equal(prog.child.exitCode, 0, prog.stderr());
    const after = await zelvo(prog, "jobs", "--json");
    assert.equal(after.code, 0, JSON.stringify(after));
    const left = JSON.parse(after.out);
    assert.deepEqual(left.map((j) => [j.id, j.boxId, j.name, j.size]), [[job.id, box.id, "verslag.bin", 6 * 1024 * 1024]]);
    const boxes = await zelvo(prog, "boxes", "--json");
    assert.equal(boxes.code, 0, JSON.stringify(boxes));
    assert.deepEqual(JSON.parse(boxes.out).map((b) => b.id), [box.id], "send made no box of its own");
  } finally {
    if (prog.child.exitCode === null && prog.child.signalCode === null) await prog.stop();
    await dev.stop();
  }
});
