// "Verstuur met Zelvo" in the file managers: the setting puts each one's
// action in the user's folders; each action's command, run as its file
// manager runs it, hands the chosen files to the running program as one
// offer; off leaves the folders as they were.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { spawn } from "node:child_process";
import { startProgram, newHome, call, until, exited, checkView, bridgeReady, BIN } from "./lib.mjs";

const LABEL = "in het menu van de bestandsbeheerder";

// Every path under `root` with its bytes and mode, folders included.
function listing(root) {
  const out = {};
  const walk = (dir) => {
    for (const name of fs.readdirSync(dir).sort()) {
      const p = path.join(dir, name);
      const st = fs.lstatSync(p);
      const rel = path.relative(root, p);
      if (st.isDirectory()) {
        out[rel] = `dir ${(st.mode & 0o777).toString(8)}`;
        walk(p);
      } else {
        out[rel] = `${(st.mode & 0o777).toString(8)} ${fs.readFileSync(p, "base64")}`;
      }
    }
  };
  walk(root);
  return out;
}

// A desktop entry's Exec line as the desktop splits it: the string value's
// escapes first, then quoted words with their own escapes; %F becomes the
// files, each one argument.
function desktopExec(line, files) {
  let value = "";
  for (let i = 0; i < line.length; i++) {
    if (line[i] === "\\" && i + 1 < line.length) {
      const n = line[++i];
      value += { s: " ", n: "\n", t: "\t", r: "\r", "\\": "\\" }[n] ?? `\\${n}`;
    } else {
      value += line[i];
    }
  }
  const argv = [];
  let word = null;
  for (let i = 0; i < value.length; i++) {
    const c = value[i];
    if (c === " ") {
      if (word !== null) argv.push(word);
      word = null;
    } else if (c === '"') {
      word ??= "";
      for (i++; i < value.length && value[i] !== '"'; i++) {
        if (value[i] === "\\" && '"`$\\'.includes(value[i + 1])) i++;
        word += value[i];
      }
      if (i >= value.length) throw new Error(`unclosed quote in ${line}`);
    } else {
      word = (word ?? "") + c;
    }
  }
  if (word !== null) argv.push(word);
  return argv.flatMap((a) => (a === "%F" ? files : [a.replaceAll("%%", "%")]));
}

const shellWord = (s) => `'${s.replaceAll("'", "'\\''")}'`;
const xmlText = (s) => s.replace(/&(lt|gt|quot|apos|amp);/g, (_, e) => ({ lt: "<", gt: ">", quot: '"', apos: "'", amp: "&" })[e]);

function run(file, args, opts) {
  const child = spawn(file, args, { ...opts, stdio: ["ignore", "ignore", "pipe"] });
  let err = "";
  child.stderr.on("data", (d) => (err += d));
  return exited(child).then((r) => {
    if (r.code !== 0) throw new Error(`${file} ${JSON.stringify(args)} ended with ${r.code} ${r.signal}: ${err}`);
  });
}

test("the file managers' actions: installed by the setting, each hands three awkward paths over as one offer, off leaves the folders as before", async () => {
  const home = newHome();
  const data = path.join(home.root, "data");
  // Where three of these file managers have run once: their folders, with
  // actions of the user's own. Dolphin never ran here: the folders its
  // menu needs are made, and go again when the setting is off.
  const mine = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<actions>\n<action>\n\t<icon>utilities-terminal</icon>\n"
    + "\t<name>Terminal hier</name>\n\t<unique-id>1700000000000000-1</unique-id>\n\t<command>xterm %f</command>\n"
    + "\t<patterns>*</patterns>\n\t<directories/>\n</action>\n</actions>\n";
  fs.mkdirSync(path.join(data, "nautilus", "scripts"), { recursive: true });
  fs.writeFileSync(path.join(data, "nautilus", "scripts", "Mijn script"), "#!/bin/sh\n", { mode: 0o755 });
  fs.mkdirSync(path.join(data, "nemo", "actions"), { recursive: true });
  fs.writeFileSync(path.join(data, "nemo", "actions", "mijn.nemo_action"), "[Nemo Action]\nName=Mijn\n");
  fs.mkdirSync(path.join(home.config, "Thunar"), { mode: 0o700 });
  fs.writeFileSync(path.join(home.config, "Thunar", "uca.xml"), mine);
  const watched = () => ({ data: listing(data), thunar: listing(path.join(home.config, "Thunar")) });
  const before = watched();

  const folder = path.join(home.root, "Mijn documenten");
  fs.mkdirSync(folder);
  const names = ["met spatie.pdf", "élan café.txt", "it's \"q\" $HOME\\x.txt"];
  const files = names.map((n) => path.join(folder, n));
  for (const f of files) fs.writeFileSync(f, `inhoud van ${f}\n`);

  const prog = await startProgram({ home, env: { XDG_DATA_HOME: data } });
  const env = { ...prog.env, QTWEBENGINE_REMOTE_DEBUGGING: "" };
  try {
    const page = await prog.page();
    await bridgeReady(page);
    await page.evaluate(() => {
      window.offersSeen = [];
      window.zelvoBridge.on("zelvo:offer", (o) => window.offersSeen.push(o));
    });
    assert.equal((await call(page, "Info")).fileManagers, true);

    await page.getByRole("button", { name: "Instellingen" }).click();
    const box = page.getByLabel(LABEL);
    await until(async () => !(await box.isDisabled()));
    assert.equal(await box.isChecked(), false, "off until the user turns it on");
    const win = await prog.window();
    await box.check();
    await page.locator("main .message .notice-ok", { hasText: "De instellingen zijn bewaard." }).waitFor();
    await checkView(page, win, "settings-filemanagers");

    const exe = fs.realpathSync(BIN);
    const script = path.join(data, "nautilus", "scripts", "Verstuur met Zelvo");
    const dolphin = path.join(data, "kio", "servicemenus", "zelvo-verstuur.desktop");
    const nemo = path.join(data, "nemo", "actions", "zelvo.nemo_action");
    for (const f of [script, dolphin]) assert.ok(fs.statSync(f).mode & 0o100, `${f} is executable`);
    const execOf = (f) => fs.readFileSync(f, "utf8").match(/^Exec=(.*)$/m)[1];
    assert.match(fs.readFileSync(nemo, "utf8"), /^Selection=NotNone$/m);
    assert.match(fs.readFileSync(nemo, "utf8"), /^Extensions=any;$/m);
    const uca = fs.readFileSync(path.join(home.config, "Thunar", "uca.xml"), "utf8");
    assert.ok(uca.includes("<name>Terminal hier</name>"), "the user's own action stays");
    const ours = uca.match(/<action>(?:(?!<\/action>)[\s\S])*<unique-id>zelvo-desktop-verstuur<\/unique-id>[\s\S]*?<\/action>/);
    assert.ok(ours, uca);
    const command = xmlText(ours[0].match(/<command>(.*)<\/command>/)[1]);

    const rounds = [
      // Nautilus runs a script in the folder shown, with the names chosen.
      ["Nautilus", () => run(script, names, {
        cwd: folder, env: { ...env, NAUTILUS_SCRIPT_SELECTED_FILE_PATHS: files.join("\n") + "\n" },
      })],
      ["Dolphin", () => { const [f, ...a] = desktopExec(execOf(dolphin), files); assert.equal(f, exe); return run(f, a, { env }); }],
      ["Nemo", () => { const [f, ...a] = desktopExec(execOf(nemo), files); assert.equal(f, exe); return run(f, a, { env }); }],
      // Thunar puts each file in, quoted for the shell, and splits the
      // command as the shell would.
      ["Thunar", () => run("/bin/sh", ["-c", command.replace("%F", files.map(shellWord).join(" "))], { env })],
    ];
    for (const [i, [name, go]] of rounds.entries()) {
      await go();
      // The offers are told in order, so a round split into several would
      // show before the next round's.
      const seen = await until(async () => {
        const s = await page.evaluate(() => window.offersSeen);
        return s.length > i ? s : null;
      });
      assert.equal(seen.length, i + 1, `${name}: ${JSON.stringify(seen)}`);
      assert.equal(seen[i].origin, "shell", name);
      assert.deepEqual(seen[i].items.map((it) => it.path), files, name);
    }
    const listed = (await call(page, "Offers")).value.filter((o) => o.origin === "shell");
    assert.equal(listed.length, rounds.length, JSON.stringify(listed));

    // The offers' dialog is open now; off goes through the method the
    // settings view calls.
    assert.equal(await call(page, "FileManagers"), true, "read back from the files");
    assert.deepEqual(await call(page, "SetFileManagers", false), { value: false, error: null });
    assert.deepEqual(watched(), before);
    assert.ok(!fs.existsSync(path.join(data, "kio")), "the folders made for Dolphin's menu are gone");
  } finally {
    await prog.stop();
  }
});
