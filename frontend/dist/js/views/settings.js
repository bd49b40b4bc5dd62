// The settings: the service's address (while signed out and not fixed by
// the organisation), the two settings of this computer, the version, and
// quitting.
import { el, fill, button, notice, errorMessage, confirmDialog } from "../dom.js";
import { totalsOf } from "../app.js";
import { uploadLimitSection } from "./uploadlimit.js";

const EXAMPLE_SERVER = "https://zelvo.jouworganisatie.nl";

function platformName(p) {
  switch (p) {
    case "darwin": return "macOS";
    case "windows": return "Windows";
    case "linux": return "Linux";
    default: return p;
  }
}

export function renderSettings(app, main) {
  const s = app.status;
  const message = el("div", { class: "message", "aria-live": "polite" });
  const say = (kind, text) => fill(message, notice(kind, el("p", {}, text)));
  const fail = (err) => say("error", errorMessage(err));

  // The server address.
  const locked = !!s?.serverLocked;
  const signedIn = app.signedIn();
  const address = el("input", {
    id: "settings-server", type: "text", autocomplete: "off", spellcheck: "false", autocapitalize: "off",
    "aria-describedby": "settings-server-hint",
  });
  address.value = s?.serverUrl ?? "";
  const save = button("Adres opslaan", "primary", async () => {
    // An address typed without its scheme ("zelvo.example.nl") means the
    // portal over https; the field then shows what was saved.
    const typed = address.value.trim();
    const url = typed && !/^[a-z][a-z0-9+.-]*:\/\//i.test(typed) ? `https://${typed}` : typed;
    address.value = url;
    await app.bridge.setServer(url);
    await app.refreshStatus();
    say("ok", "Het adres van de server is gewijzigd.");
  }, fail);
  if (locked || signedIn) {
    address.disabled = true;
    save.disabled = true;
  }
  const serverHint = locked
    ? "Je organisatie heeft dit adres vastgelegd."
    : signedIn
      ? "Log uit om het adres te wijzigen."
      : `Het adres van het Zelvo-portaal van je organisatie, bijvoorbeeld ${EXAMPLE_SERVER}.`;

  // This computer.
  const check = (id, label, hint, checked) => {
    const box = el("input", { id, type: "checkbox", "aria-describedby": `${id}-hint` });
    box.checked = !!checked;
    return {
      box,
      row: el("div", { class: "check" }, box,
        el("div", {}, el("label", { for: id }, label), el("p", { id: `${id}-hint`, class: "hint" }, hint))),
    };
  };
  const menu = app.info.explorerMenu
    ? check("settings-explorer", "\"Veilig delen met Zelvo\" in het menu van de Verkenner",
      "Rechtsklik op een bestand. Op Windows 11 staat de opdracht onder \"Meer opties weergeven\".", app.settings.explorerMenu)
    : null;
  const tray = check("settings-tray", "Op de achtergrond doorwerken als ik het venster sluit",
    "Zolang er uploads lopen blijft Zelvo in het systeemvak staan.", app.settings.closeToTray);
  const changed = async () => {
    try {
      const explorer = menu ? menu.box.checked : !!app.settings.explorerMenu;
      app.settings = await app.bridge.saveSettings(explorer, tray.box.checked);
      say("ok", "De instellingen zijn bewaard.");
    } catch (err) {
      fail(err);
    }
  };
  menu?.box.addEventListener("change", changed);
  tray.box.addEventListener("change", changed);

  // This desktop: notifications, and start at log-in where the desktop has
  // an autostart folder. Their state is asked for afresh on every visit
  // (the autostart entry may have been removed by hand).
  const notify = check("settings-notify", "Meldingen tonen",
    "Een melding als een pakket klaar is om te delen, een link gedeeld is, een upload mislukt of je opnieuw moet inloggen, zolang het venster op de achtergrond staat.",
    true);
  const autostart = app.info.autostart
    ? check("settings-autostart", "Zelvo starten bij het inloggen",
      "Zelvo start dan in het systeemvak, zodat uploads na het inloggen doorgaan.", false)
    : null;
  // The file managers' context menus: where the Windows build has its
  // Explorer entry, this desktop has actions in each file manager's folders.
  const fileMenu = app.info.fileManagers
    ? check("settings-filemanagers", "\"Veilig delen met Zelvo\" in het menu van de bestandsbeheerder",
      "Rechtsklik op bestanden en kies \"Verstuur met Zelvo\" (in Bestanden, Dolphin, Thunar en Nemo).", false)
    : null;
  if (fileMenu) {
    fileMenu.box.disabled = true;
    const showMenu = (on) => {
      fileMenu.box.checked = !!on;
      fileMenu.box.disabled = false;
    };
    app.bridge.fileManagers().then(showMenu, fail);
    fileMenu.box.addEventListener("change", async () => {
      try {
        showMenu(await app.bridge.setFileManagers(fileMenu.box.checked));
        say("ok", "De instellingen zijn bewaard.");
      } catch (err) {
        fail(err);
        app.bridge.fileManagers().then(showMenu, () => {});
      }
    });
  }
  const desktopBoxes = [notify.box, autostart?.box].filter(Boolean);
  for (const b of desktopBoxes) b.disabled = true;
  const showDesktop = (d) => {
    notify.box.checked = !!d?.notifications;
    if (autostart) autostart.box.checked = !!d?.autostart;
    for (const b of desktopBoxes) b.disabled = false;
  };
  app.bridge.desktopSettings().then(showDesktop, fail);
  const desktopChanged = async () => {
    try {
      showDesktop(await app.bridge.saveDesktopSettings(notify.box.checked, !!autostart?.box.checked));
      say("ok", "De instellingen zijn bewaard.");
    } catch (err) {
      fail(err);
      app.bridge.desktopSettings().then(showDesktop, () => {});
    }
  };
  for (const b of desktopBoxes) b.addEventListener("change", desktopChanged);

  const dev = app.info.simulate
    ? el("section", { class: "section", "aria-labelledby": "settings-dev" },
      el("h2", { id: "settings-dev" }, "Ontwikkelmenu"),
      el("p", { class: "hint" }, "Alleen in een ontwikkelbuild: bootst een aanbod van buiten na."),
      el("div", { class: "actions" },
        button("Aanbod uit SharePoint (durizud://)", "secondary", () => app.bridge.simulateOffer("durizud"), fail),
        button("Aanbod uit de Verkenner", "secondary", () => app.bridge.simulateOffer("shell"), fail)))
    : null;

  const about = `Zelvo voor ${platformName(app.info.platform)}, versie ${app.info.version}${app.info.dev ? " (ontwikkelbuild)" : ""}`;

  const quit = button("Zelvo afsluiten", "danger", async () => {
    const t = totalsOf(app.jobs.values());
    if (t.active + t.waiting > 0) {
      const yes = await confirmDialog("Zelvo afsluiten?",
        "Er lopen nog uploads. Als je afsluit, gaan ze verder zodra je Zelvo weer opent.", "Afsluiten", true);
      if (!yes) return;
    }
    await app.bridge.quit();
  }, fail);

  fill(main,
    el("h1", {}, "Instellingen"),
    message,
    el("section", { class: "section", "aria-labelledby": "settings-server-title" },
      el("h2", { id: "settings-server-title" }, "Server"),
      el("div", { class: "field" },
        el("label", { for: "settings-server" }, "Adres van de server"),
        el("div", { class: "inline" }, address, save),
        el("p", { id: "settings-server-hint", class: "hint" }, serverHint))),
    el("section", { class: "section", "aria-labelledby": "settings-computer" },
      el("h2", { id: "settings-computer" }, "Deze computer"),
      menu?.row ?? null,
      tray.row,
      el("div", { id: "settings-desktop" }, notify.row, autostart?.row ?? null, fileMenu?.row ?? null)),
    uploadLimitSection(app, say, fail),
    dev,
    el("section", { class: "section", "aria-labelledby": "settings-about" },
      el("h2", { id: "settings-about" }, "Over"),
      el("p", { id: "settings-version" }, about)),
    el("div", { class: "actions bottom" },
      button(signedIn ? "Terug naar mijn pakketten" : "Terug", "secondary", () => app.navigate({ name: "overview" }), fail),
      quit));
  return {};
}
