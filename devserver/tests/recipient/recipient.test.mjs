// The recipient's page end to end: boxes shared by the real engine with the
// real development service, opened in Debian's headless chromium; the code
// comes from the service's development mailbox, every file is downloaded
// and compared with its original, and each failure shows its message and
// offers nothing. Neither the service's log nor its data hold a key. With
// ZELVO_S3_DIR (the S3 server CTest starts, tests/support/s3server.sh) the
// service keeps the pieces in that S3 store instead, in parts mode, and the
// page reads every chunk from there; with
// ZELVO_RECIPIENT_STORAGE=azure the service keeps the pieces in Azure Blob
// (Azurite on loopback) and the page reads them from there through it.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFile } from "node:child_process";
import { createRequire } from "node:module";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.resolve(here, "../../../tests/desktop/ui/package.json"));
const { chromium } = require("playwright-core");
const AXE = fs.readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");

const DEVSERVER = process.env.ZELVO_DEVSERVER_BIN;
const SHARE_BOX = process.env.ZELVO_SHARE_BOX_BIN;
const SHOTS = process.env.ZELVO_SCREENSHOTS;
const WORK = process.env.ZELVO_WORK || fs.mkdtempSync("/tmp/zelvo-recipient-");
const MiB = 1024 * 1024;
const S3_DIR = process.env.ZELVO_S3_DIR;
const s3 = S3_DIR && Object.fromEntries(["endpoint", "region", "bucket", "access-key", "secret-key"]
  .map((n) => [n, fs.readFileSync(path.join(S3_DIR, n), "utf8").trim()]));
const storageArgs = s3
  ? ["--mode", "parts", "--storage", "s3", "--s3-endpoint", s3.endpoint, "--s3-region", s3.region,
     "--s3-bucket", s3.bucket, "--s3-access-key-file", path.join(S3_DIR, "access-key"),
     "--s3-secret-key-file", path.join(S3_DIR, "secret-key")]
  : [];

// A signed request to the S3 store, by curl's own Signature V4 (which signs
// x-amz-content-sha256 only when given as a header).
async function s3curl(method, key, args = []) {
  await promisify(execFile)("curl", ["-sSf", "-X", method, "-H", "x-amz-content-sha256: UNSIGNED-PAYLOAD",
    "--aws-sigv4", `aws:amz:${s3.region}:s3`, "--user", `${s3["access-key"]}:${s3["secret-key"]}`,
    ...args, `${s3.endpoint}/${s3.bucket}/${key}`], { maxBuffer: 1 << 20 });
}
const AZURE = process.env.ZELVO_RECIPIENT_STORAGE === "azure";

const TEXT = {
  wrongKey: "De sleutel in deze link past niet bij dit pakket.",
  noKey: "Deze link is niet compleet",
  revoked: "Dit pakket is ingetrokken door de afzender.",
  damaged: "Dit bestand is beschadigd",
  locked: "Er is te vaak een onjuiste code ingevoerd.",
};

let svc, store, browser, files, boxA, boxB, boxC, boxD, boxE;
const boxDFiles = [];

// Azurite on a free loopback port over a folder of its own, strict, with an
// account and a random key of this run; the service's arguments for it.
function startAzurite(dir) {
  fs.mkdirSync(dir, { recursive: true });
  const key = crypto.randomBytes(32).toString("base64");
  const keyFile = path.join(dir, "account.key");
  fs.writeFileSync(keyFile, key + "\n", { mode: 0o600 });
  const bin = process.env.ZELVO_AZURITE_BIN;
  const args = ["--blobHost", "127.0.0.1", "--blobPort", "0", "--location", path.join(dir, "store"), "--disableTelemetry"];
  return new Promise((resolve, reject) => {
    const p = spawn(bin, args, { stdio: ["ignore", "pipe", "inherit"], env: { ...process.env, AZURITE_ACCOUNTS: `zelvotest:${key}` } });
    let out = "";
    p.on("error", reject);
    p.on("exit", (code) => reject(new Error(`Azurite ended (${code}): ${out}`)));
    p.stdout.on("data", (d) => {
      out += d;
      const m = /listens on (http:\/\/127\.0\.0\.1:\d+)/.exec(out);
      if (m) {
        resolve({
          proc: p,
          dir,
          key,
          args: ["--storage", "azure", "--azure-account", "zelvotest", "--azure-key-file", keyFile,
                 "--azure-container", "zelvo", "--azure-endpoint", `${m[1]}/zelvotest`],
        });
      }
    });
  });
}

function startService(data, logFile, extra = []) {
  return new Promise((resolve, reject) => {
    const log = fs.openSync(logFile, "a");
    const p = spawn(DEVSERVER, ["--data", data, "--addr", "127.0.0.1:0", ...extra], { stdio: ["ignore", "pipe", log] });
    let out = "";
    p.on("error", reject);
    p.on("exit", (code) => { if (!out.includes("\n")) reject(new Error(`zelvo-devserver ended (${code})`)); });
    p.stdout.on("data", (d) => {
      out += d;
      const nl = out.indexOf("\n");
      if (nl >= 0) resolve({ proc: p, origin: out.slice(0, nl).trim(), data, logFile });
    });
  });
}

// Shares a new box with `paths` through the engine; its link and id.
async function share(paths, { revoke = false } = {}) {
  const dir = fs.mkdtempSync(path.join(WORK, "engine-"));
  const args = [svc.origin, dir, ...(revoke ? ["--revoke"] : []), ...paths];
  const { stdout } = await promisify(execFile)(SHARE_BOX, args, { maxBuffer: 1 << 20 });
  const link = stdout.trim();
  const m = /^(http:\/\/127\.0\.0\.1:\d+)\/d\/([0-9a-f-]{36})#k=([A-Za-z0-9_-]{43})$/.exec(link);
  assert.ok(m, `share link ${link}`);
  return { link, id: m[2], key: m[3] };
}

function writeFile(name, size) {
  const p = path.join(WORK, "files", name);
  const data = crypto.randomBytes(size);
  fs.writeFileSync(p, data);
  return { name, path: p, size, sha: crypto.createHash("sha256").update(data).digest("hex") };
}

const sha256File = (p) => crypto.createHash("sha256").update(fs.readFileSync(p)).digest("hex");

async function dev(method, p, body) {
  const r = await fetch(svc.origin + p, { method, body: body && JSON.stringify(body), headers: body ? { "content-type": "application/json" } : {} });
  return { status: r.status, body: await r.json().catch(() => null) };
}

// A fresh page that counts its downloads and remembers every request.
async function page() {
  const context = await browser.newContext({ viewport: { width: 980, height: 740 }, locale: "nl-NL", acceptDownloads: true });
  context.setDefaultTimeout(0);  // the test's own limit bounds every wait
  const p = await context.newPage();
  const seen = { downloads: [], requests: [], problems: [] };
  p.on("download", (d) => seen.downloads.push(d));
  p.on("request", (r) => seen.requests.push({ url: r.url(), headers: r.headers() }));
  p.on("pageerror", (e) => seen.problems.push(String(e)));
  return { p, seen, close: () => context.close() };
}

const settle = (p) => p.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

// axe at the window sizes of the desktop (full and smallest) and a phone's,
// light and dark, with screenshots.
async function look(p, name) {
  for (const [w, h] of [[1024, 768], [980, 740], [560, 480], [360, 640]]) {
    await p.setViewportSize({ width: w, height: h });
    for (const scheme of ["light", "dark"]) {
      await p.emulateMedia({ colorScheme: scheme });
      await settle(p);
      await p.evaluate(AXE);
      const violations = await p.evaluate(async () => (await window.axe.run(document, { resultTypes: ["violations"] }))
        .violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`));
      assert.deepEqual(violations, [], `axe on ${name} ${w}x${h} ${scheme}`);
      const [sw, iw] = await p.evaluate(() => [document.documentElement.scrollWidth, innerWidth]);
      assert.ok(sw <= iw, `${name} ${w}x${h}: ${sw} wide in ${iw}`);
      if (SHOTS) {
        fs.mkdirSync(SHOTS, { recursive: true });
        await p.screenshot({ path: path.join(SHOTS, `recipient-${name}-${w}x${h}-${scheme}.png`), fullPage: true });
      }
    }
  }
  await p.setViewportSize({ width: 980, height: 740 });
  await p.emulateMedia({ colorScheme: "light" });
}

async function askCode(p, box) {
  await p.getByRole("button", { name: "Stuur mij een code" }).click();
  await p.locator("#s-code").waitFor();
  const r = await dev("GET", `/_dev/codes/${box.id}`);
  assert.equal(r.status, 200);
  assert.match(r.body.code, /^[0-9]{6}$/);
  return r.body.code;
}

async function enterCode(p, code) {
  await p.getByLabel("Eenmalige code").fill(code);
  await p.getByRole("button", { name: "Bevestigen" }).click();
}

// Opens the box's link and gets past the code: the file list is shown.
async function openBox(p, box, link = box.link) {
  await p.goto(link);
  await p.locator("#s-start").waitFor();
  const code = await askCode(p, box);
  await enterCode(p, code);
}

before(async () => {
  assert.ok(DEVSERVER && SHARE_BOX, "ZELVO_DEVSERVER_BIN and ZELVO_SHARE_BOX_BIN are set by CTest");
  fs.rmSync(WORK, { recursive: true, force: true });
  fs.mkdirSync(path.join(WORK, "files"), { recursive: true });
  if (SHOTS) fs.rmSync(SHOTS, { recursive: true, force: true });
  if (AZURE) store = await startAzurite(path.join(WORK, "azurite"));
  svc = await startService(path.join(WORK, "data"), path.join(WORK, "service.log"), store ? store.args : storageArgs);
  files = [
    writeFile("leeg.txt", 0),
    writeFile("een-byte.bin", 1),
    writeFile("precies-4-MiB.bin", 4 * MiB),
    writeFile("4-MiB-plus-1.bin", 4 * MiB + 1),
    writeFile("groot-50-MiB.bin", 50 * MiB),
    writeFile("Offerte café – Zoë 日本語 🐢.txt", 1234),
  ];
  boxA = await share(files.map((f) => f.path));
  const two = writeFile("twee-delen.bin", 4 * MiB + 100);
  boxB = await share([two.path]);
  boxB.file = two;
  boxC = await share([writeFile("ingetrokken.txt", 10).path], { revoke: true });
  // Three files for "Alles downloaden": empty, a name with accents, 50 MiB.
  boxE = await share([files[0], files[5], files[4]].map((f) => f.path));
  // Parts mode: the service cuts each chunk out of the part that holds it.
  // (The S3 store takes parts mode only, so it has been in it all along;
  // the Azure store has blocks only, there the box is in blocks too.)
  if (!s3 && !AZURE) assert.equal((await dev("POST", "/_dev/settings", { mode: "parts", blocksPerPart: 4 })).status, 200);
  boxD = await share([writeFile("zes-delen.bin", 5 * 4 * MiB + 3), writeFile("klein-in-delen.txt", 77)].map((f) => (boxDFiles.push(f), f.path)));
  if (!s3 && !AZURE) assert.equal((await dev("POST", "/_dev/settings", { mode: "blocks", blocksPerPart: 4 })).status, 200);
  browser = await chromium.launch({ executablePath: process.env.CHROMIUM || "/usr/bin/chromium", args: ["--no-sandbox", "--disable-gpu"] });
});

after(async () => {
  await browser?.close();
  for (const s of [svc, store]) {
    if (!s) continue;
    s.proc.removeAllListeners("exit");
    s.proc.kill("SIGTERM");
    await new Promise((r) => (s.proc.exitCode !== null ? r() : s.proc.on("exit", r)));
  }
});

async function downloadAll(p, list) {
  const rows = p.locator("#files li");
  assert.equal(await rows.count(), list.length);
  for (const f of list) {
    const row = rows.filter({ has: p.locator(".name", { hasText: f.name }) });
    const got = p.waitForEvent("download");
    await row.getByRole("button", { name: `${f.name} downloaden` }).click();
    const d = await got;
    assert.equal(d.suggestedFilename(), f.name);
    const saved = path.join(WORK, "got-" + crypto.randomUUID());
    await d.saveAs(saved);
    assert.equal(fs.statSync(saved).size, f.size, f.name);
    assert.equal(sha256File(saved), f.sha, f.name);
    fs.rmSync(saved);
    // Saved and checked: the row's one action is saving it again.
    await row.getByRole("link", { name: `${f.name} opnieuw opslaan` }).waitFor();
    assert.equal(await row.getByRole("button").count(), 0, f.name);
  }
}

test("every file of a shared box arrives whole, under its own name", async () => {
  const { p, seen, close } = await page();
  await p.goto(boxA.link);
  await p.locator("#s-start").waitFor();
  await look(p, "start");
  const code = await askCode(p, boxA);
  await look(p, "code");
  await enterCode(p, code);
  await p.locator("#s-files").waitFor();
  await look(p, "files");
  await downloadAll(p, files);
  assert.equal(seen.downloads.length, files.length);
  await look(p, "files-done");
  // The key stays in the fragment: no request carries it, none has a referrer.
  for (const r of seen.requests) {
    assert.ok(!r.url.includes(boxA.key), `key in ${r.url}`);
    assert.ok(!r.headers.referer, `referrer ${r.headers.referer} on ${r.url}`);
  }
  assert.deepEqual(seen.problems, []);
  await close();

  // The page's own files, under a policy that lets nothing else in.
  for (const file of [`/d/${boxA.id}`, "/d/static/recipient.js", "/d/static/recipient.css"]) {
    const r = await fetch(svc.origin + file);
    assert.equal(r.status, 200, file);
    assert.match(r.headers.get("content-security-policy"), /default-src 'none'; script-src 'self';/);
    assert.doesNotMatch(r.headers.get("content-security-policy"), /unsafe/);
    assert.equal(r.headers.get("referrer-policy"), "no-referrer");
    assert.equal(r.headers.get("x-content-type-options"), "nosniff");
  }
  const html = await (await fetch(`${svc.origin}/d/${boxA.id}`)).text();
  assert.doesNotMatch(html, /<script(?![^>]*\ssrc=)[^>]*>/, "no inline script");
  assert.doesNotMatch(html, /\sstyle=|\son[a-z]+=/, "no inline style or handler");
});

test("Alles downloaden: each file in turn, checked, under its own name, byte for byte; the sender, the size and the expiry at the top", async () => {
  const three = [files[0], files[5], files[4]];
  const { p, seen, close } = await page();
  await p.goto(boxE.link);
  await p.locator("#s-start").waitFor();
  // Before the code: who sent it, how much, until when.
  const about = await p.locator("#about").innerText();
  assert.match(about, /Van\s+anna@zelvo\.test/);
  assert.match(about, /Inhoud\s+3 bestanden, 50,0 MB/);
  assert.match(about, /Op te halen tot\s+\d{1,2} [a-z]{3} \d{4}, \d{2}:\d{2}/);
  const code = await askCode(p, boxE);
  await enterCode(p, code);
  await p.locator("#s-files").waitFor();
  assert.match(await p.locator("#about").innerText(), /Van\s+anna@zelvo\.test/, "still at the top with the files");
  const got = [];
  p.on("download", (d) => got.push(d));
  await p.getByRole("button", { name: "Alles downloaden" }).click();
  await p.locator("#all-state", { hasText: "Alle 3 bestanden zijn opgeslagen." }).waitFor();
  assert.deepEqual(got.map((d) => d.suggestedFilename()), three.map((f) => f.name), "one after another, in the list's order");
  for (const [i, f] of three.entries()) {
    const saved = path.join(WORK, "got-" + crypto.randomUUID());
    await got[i].saveAs(saved);
    assert.equal(fs.statSync(saved).size, f.size, f.name);
    assert.equal(sha256File(saved), f.sha, f.name);
    fs.rmSync(saved);
  }
  const rows = p.locator("#files li");
  for (const f of three) {
    const row = rows.filter({ has: p.locator(".name", { hasText: f.name }) });
    assert.equal(await row.locator(".state").textContent(), "Opgeslagen: het bestand klopt.");
    assert.deepEqual(await row.locator(".actions a, .actions button").allInnerTexts(), ["Opnieuw opslaan"], f.name);
  }
  assert.equal(seen.downloads.length, 3);
  await look(p, "all-done");
  assert.deepEqual(seen.problems, []);
  await close();
});

test("the page wears the program's brand: its marks and colours, served from the program's own files", async () => {
  const brand = path.resolve(here, "../../../frontend/dist/brand");
  const names = fs.readdirSync(brand).sort();
  assert.deepEqual(names, ["colours.css", "zelvo-beeldmerk.svg", "zelvo-woordmerk-dark.svg", "zelvo-woordmerk-light.svg"]);
  for (const n of names) {
    const r = await fetch(`${svc.origin}/d/static/brand/${n}`);
    assert.equal(r.status, 200, n);
    assert.match(r.headers.get("content-type"), n.endsWith(".svg") ? /^image\/svg\+xml/ : /^text\/css/);
    assert.ok(Buffer.from(await r.arrayBuffer()).equals(fs.readFileSync(path.join(brand, n))), `${n} is the program's`);
  }
  assert.equal((await fetch(`${svc.origin}/d/static/brand/other.svg`)).status, 404);
  const { p, close } = await page();
  await p.goto(boxA.link);
  await p.locator("#s-start").waitFor();
  for (const scheme of ["light", "dark"]) {
    await p.emulateMedia({ colorScheme: scheme });
    // The picture picks its source again after the scheme changed, in a
    // task of its own: give it a few frames, then judge what shows.
    const mark = scheme === "light" ? "zelvo-woordmerk-dark.svg" : "zelvo-woordmerk-light.svg";
    for (let i = 0; i < 50 && !(await p.locator(".wordmark").evaluate((im, m) => im.currentSrc.endsWith(m) && im.complete, mark)); i++) await settle(p);
    const seenHere = await p.evaluate(() => ({
      marks: [...document.querySelectorAll("header img")].map((i) => [i.currentSrc.replace(/^.*\//, ""), i.naturalWidth > 0]),
      button: getComputedStyle(document.getElementById("ask")).backgroundColor,
      primary: getComputedStyle(document.documentElement).getPropertyValue("--primary").trim(),
    }));
    // The program's primary colour of this scheme, as its colour file says.
    const css = fs.readFileSync(path.join(brand, "colours.css"), "utf8");
    const dark = css.indexOf("prefers-color-scheme: dark");
    const hex = /--primary:\s*(#[0-9a-f]{6})/.exec(scheme === "light" ? css.slice(0, dark) : css.slice(dark))[1];
    const rgb = `rgb(${[1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16)).join(", ")})`;
    assert.deepEqual(seenHere.marks, [["zelvo-beeldmerk.svg", true], [mark, true]], scheme);
    assert.deepEqual([seenHere.primary, seenHere.button], [hex, rgb], scheme);
  }
  await close();
});

// The sizes and dates of the product's one table (tests/support), as the
// window and the terminal program write them too.
test("sizes and dates read as in the sender's program", async () => {
  const cases = JSON.parse(fs.readFileSync(path.resolve(here, "../../../tests/support/formats.json"), "utf8"));
  const context = await browser.newContext({ locale: "nl-NL", timezoneId: cases.timeZone });
  try {
    const p = await context.newPage();
    await p.goto(boxA.link);
    await p.locator("#s-start").waitFor();
    const got = await p.evaluate((c) => ({
      sizes: c.sizes.map(([n]) => window.formatSize(n)), dates: c.dates.map(([t]) => window.formatDate(t)),
    }), cases);
    assert.deepEqual(got.sizes, cases.sizes.map((c) => c[1]));
    assert.deepEqual(got.dates, cases.dates.map((c) => c[1]));
  } finally {
    await context.close();
  }
});

test("files stored in parts arrive whole", { skip: AZURE && "the Azure store takes blocks only" }, async () => {
  const rec = fs.readFileSync(path.join(svc.data, "boxes", boxD.id, "box.json"), "utf8");
  assert.match(rec, /"mode":"parts"/);
  const { p, seen, close } = await page();
  await openBox(p, boxD);
  await p.locator("#s-files").waitFor();
  await downloadAll(p, boxDFiles);
  assert.equal(seen.downloads.length, boxDFiles.length);
  await close();
});

test("a chunk the service fails to hand out: nothing kept, and the next try works", async () => {
  const { p, seen, close } = await page();
  await openBox(p, boxD);
  await p.locator("#s-files").waitFor();
  const f = boxDFiles[0];
  const row = p.locator("#files li").filter({ has: p.locator(".name", { hasText: f.name }) });
  // The fifth chunk (in the second part) fails once.
  const set = await dev("POST", "/_dev/faults", { seed: 1, faults: [{ route: "recipient.chunk", status: 503, after: 4, times: 1 }] });
  assert.equal(set.status, 200);
  await row.getByRole("button", { name: `${f.name} downloaden` }).click();
  await row.locator(".state.problem").waitFor();
  assert.match(await row.locator(".state").textContent(), /De server is even niet beschikbaar\. Er is niets opgeslagen/);
  assert.equal(await row.locator("a").count(), 0);
  assert.equal(seen.downloads.length, 0);
  assert.equal((await dev("GET", "/_dev/faults")).body.faults[0].fired, 1);
  assert.equal((await dev("DELETE", "/_dev/faults")).status, 204);
  const got = p.waitForEvent("download");
  await row.getByRole("button", { name: `${f.name} downloaden` }).click();
  const d = await got;
  const saved = path.join(WORK, "got-" + crypto.randomUUID());
  await d.saveAs(saved);
  assert.equal(sha256File(saved), f.sha);
  fs.rmSync(saved);
  await close();
});

test("a code works once and expires", async () => {
  const ask = () => dev("POST", `/api/v1/recipient/${boxA.id}/code`);
  const use = (code) => dev("POST", `/api/v1/recipient/${boxA.id}/session`, { code });
  assert.equal((await ask()).status, 200);
  const code = (await dev("GET", `/_dev/codes/${boxA.id}`)).body.code;
  const ok = await use(code);
  assert.equal(ok.status, 200);
  assert.match(ok.body.token, /^[0-9a-f]{64}$/);
  assert.deepEqual(await use(code), { status: 403, body: { error: "code_missing", missing: [] } });

  assert.equal((await ask()).status, 200);
  const late = (await dev("GET", `/_dev/codes/${boxA.id}`)).body.code;
  assert.equal((await dev("POST", "/_dev/clock", { advanceSeconds: 11 * 60 })).status, 200);
  assert.equal((await use(late)).body.error, "code_expired");

  // Without a session nothing of the box is handed out.
  const bare = await fetch(`${svc.origin}/api/v1/recipient/${boxA.id}/manifest`);
  assert.equal(bare.status, 401);
  const forged = await fetch(`${svc.origin}/api/v1/recipient/${boxA.id}/manifest`, { headers: { authorization: "Bearer " + "0".repeat(64) } });
  assert.equal(forged.status, 401);
});

test("a key changed by one character, or none at all, opens nothing", async () => {
  const i = 20;
  const other = boxA.key[i] === "A" ? "B" : "A";
  const changed = boxA.link.slice(0, boxA.link.length - 43 + i) + other + boxA.link.slice(boxA.link.length - 43 + i + 1);
  assert.notEqual(changed, boxA.link);
  const { p, seen, close } = await page();
  await openBox(p, boxA, changed);
  await p.locator("#s-error").waitFor();
  assert.match(await p.locator("#error-text").textContent(), new RegExp(TEXT.wrongKey));
  assert.equal(await p.locator("#files li").count(), 0);
  await look(p, "wrong-key");

  await p.goto(boxA.link.slice(0, boxA.link.indexOf("#")));
  await p.locator("#s-error").waitFor();
  assert.match(await p.locator("#error-text").textContent(), new RegExp(TEXT.noKey));
  await p.goto(boxA.link.slice(0, -1));  // 42 characters
  await p.locator("#s-error").waitFor();
  assert.match(await p.locator("#error-text").textContent(), new RegExp(TEXT.noKey));
  assert.equal(seen.downloads.length, 0);
  await close();
});

test("a stored piece changed by one byte: the file is not offered", { skip: AZURE && "the piece is a block in the store" }, async () => {
  if (s3) {
    // The object in the store, changed inside its second chunk.
    const rec = JSON.parse(fs.readFileSync(path.join(svc.data, "boxes", boxB.id, "box.json"), "utf8"));
    const key = `${boxB.id}/${rec.files[0].id}`;
    const object = path.join(WORK, "object");
    await s3curl("GET", key, ["-o", object]);
    const bytes = fs.readFileSync(object);
    bytes[4 * MiB + 16 + 7] ^= 0x01;
    fs.writeFileSync(object, bytes);
    await s3curl("PUT", key, ["-T", object]);
  } else {
    const filesDir = path.join(svc.data, "boxes", boxB.id, "files");
    const [fileId] = fs.readdirSync(filesDir);
    const piece = path.join(filesDir, fileId, "b1");  // the second chunk
    const bytes = fs.readFileSync(piece);
    bytes[7] ^= 0x01;
    fs.writeFileSync(piece, bytes);
  }

  const { p, seen, close } = await page();
  await openBox(p, boxB);
  await p.locator("#s-files").waitFor();
  const row = p.locator("#files li");
  await row.getByRole("button", { name: `${boxB.file.name} downloaden` }).click();
  await row.locator(".state.problem").waitFor();
  assert.match(await row.locator(".state").textContent(), new RegExp(TEXT.damaged));
  assert.equal(await row.locator("a").count(), 0);
  assert.equal(seen.downloads.length, 0);
  await look(p, "damaged");
  await close();
});

test("a revoked box says so before any code is asked for, and offers nothing", async () => {
  const { p, seen, close } = await page();
  await p.goto(boxC.link);
  await p.locator("#s-error").waitFor();
  assert.match(await p.locator("#error-text").textContent(), new RegExp(TEXT.revoked));
  assert.equal(await p.getByRole("button", { name: "Stuur mij een code" }).isVisible(), false);
  assert.equal(seen.requests.filter((r) => r.url.endsWith("/code")).length, 0, "no code asked for");
  assert.equal((await dev("GET", `/_dev/codes/${boxC.id}`)).status, 404);
  assert.equal(seen.downloads.length, 0);
  await look(p, "revoked");
  await close();
});

test("a wrong code three times locks the box", async () => {
  const { p, seen, close } = await page();
  await p.goto(boxA.link);
  const code = await askCode(p, boxA);
  const wrong = String((Number(code) + 1) % 1000000).padStart(6, "0");
  for (const left of [2, 1]) {
    await enterCode(p, wrong);
    await p.locator("#code-msg", { hasText: `nog ${left} keer` }).waitFor();
  }
  await look(p, "wrong-code");
  await enterCode(p, wrong);
  await p.locator("#s-error").waitFor();
  assert.match(await p.locator("#error-text").textContent(), new RegExp(TEXT.locked));
  await look(p, "locked");
  // Locked: the right code is gone, and no new one is sent.
  assert.equal((await dev("GET", `/_dev/codes/${boxA.id}`)).status, 404);
  const again = await dev("POST", `/api/v1/recipient/${boxA.id}/code`);
  assert.equal(again.status, 429);
  assert.equal(again.body.error, "locked");
  assert.equal((await dev("POST", `/api/v1/recipient/${boxA.id}/session`, { code })).status, 429);
  assert.equal(seen.downloads.length, 0);
  assert.equal(await p.locator("#files li").count(), 0);
  await close();
});

test("neither the service's log nor its data hold a key", async () => {
  const log = fs.readFileSync(svc.logFile);
  assert.ok(log.includes("eenmalige code gemaild"), "the codes went to the log");
  assert.ok(log.includes(`/d/${boxA.id}`), "the page's requests are in the log");
  const needles = [boxA, boxB, boxC].flatMap((b) => {
    const raw = Buffer.from(b.key, "base64url");
    return [Buffer.from(b.key), raw, Buffer.from(raw.toString("base64")), Buffer.from(raw.toString("hex"))];
  });
  if (s3) needles.push(Buffer.from(s3["secret-key"]));  // nor the store's secret key
  // Nor the store's account key.
  if (store) needles.push(Buffer.from(store.key), Buffer.from(store.key, "base64"));
  const haystacks = [[svc.logFile, log]];
  const walk = (d) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const full = path.join(d, e.name);
      if (e.isDirectory()) walk(full);
      else haystacks.push([full, fs.readFileSync(full)]);
    }
  };
  walk(svc.data);
  if (store) walk(path.join(store.dir, "store"));
  assert.ok(haystacks.length > 5);
  for (const [name, bytes] of haystacks) {
    for (const n of needles) assert.equal(bytes.indexOf(n), -1, `a key in ${name}`);
  }
});

test("an expired box says so and offers nothing", async () => {
  assert.equal((await dev("POST", "/_dev/clock", { advanceSeconds: 8 * 24 * 3600 })).status, 200);
  const { p, seen, close } = await page();
  await p.goto(boxD.link);
  await p.locator("#s-error").waitFor();
  assert.match(await p.locator("#error-text").textContent(), /Dit pakket is verlopen\./);
  assert.equal(await p.getByRole("button", { name: "Stuur mij een code" }).isVisible(), false);
  assert.equal(seen.requests.filter((r) => r.url.endsWith("/code")).length, 0, "no code asked for");
  assert.equal(seen.downloads.length, 0);
  await look(p, "expired");
  await close();
});
