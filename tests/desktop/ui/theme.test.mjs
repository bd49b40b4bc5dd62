// The program's own dialogs look like the desktop's: Qt loads the
// desktop's platform theme (here the GTK one from qt6-gtk-platformtheme)
// when the session asks for it, and nothing in the program turns that off.
// Which theme Qt took is read from the libraries the running program has
// loaded.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import { startProgram } from "./lib.mjs";

const PLUGIN = "/usr/lib/x86_64-linux-gnu/qt6/plugins/platformthemes/libqgtk3.so";

const loadedThemes = (pid) => [...new Set(fs.readFileSync(`/proc/${pid}/maps`, "utf8").split("\n")
  .map((l) => l.match(/\/platformthemes\/(\S+\.so)$/)?.[1]).filter(Boolean))];

const cases = [
  { session: "QT_QPA_PLATFORMTHEME=gtk3", env: { QT_QPA_PLATFORMTHEME: "gtk3", XDG_CURRENT_DESKTOP: "" }, themes: ["libqgtk3.so"] },
  { session: "a GNOME desktop", env: { QT_QPA_PLATFORMTHEME: "", XDG_CURRENT_DESKTOP: "GNOME" }, themes: ["libqgtk3.so"] },
  // The control: a session that names no desktop gets Qt's generic theme,
  // so the plugin above was the session's doing.
  { session: "no desktop named", env: { QT_QPA_PLATFORMTHEME: "", XDG_CURRENT_DESKTOP: "" }, themes: [] },
];

test("the desktop's platform theme is used when the session asks for it", async () => {
  assert.ok(fs.existsSync(PLUGIN), `${PLUGIN} is missing (scripts/deps.sh installs qt6-gtk-platformtheme)`);
  for (const c of cases) {
    const prog = await startProgram({ env: c.env, devtools: false });
    try {
      await prog.window();
      assert.deepEqual(loadedThemes(prog.child.pid), c.themes, `${c.session}: the platform themes loaded`);
    } finally {
      await prog.stop();
    }
  }
});
