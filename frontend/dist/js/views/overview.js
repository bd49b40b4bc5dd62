// The overview of the user's boxes, in the service's order (newest first),
// and once after each sign-in the clean-up of keys of closed boxes.
import { el, fill, button, notice, errorMessage, codeOf, viewLife } from "../dom.js";
import { STATUS_LABEL, formatBytes, formatDate, plural, expiryWord } from "../format.js";
import { INTRO } from "./newbox.js";
import { singleFlight } from "./common.js";

function card(app, b) {
  const facts = [plural(b.fileCount, "bestand", "bestanden")];
  if (b.totalBytes > 0) facts.push(formatBytes(b.totalBytes));
  facts.push(`${expiryWord(b.status, b.expiresAt).toLowerCase()} ${formatDate(b.expiresAt)}`);
  const uploading = [...app.jobs.values()].some((j) => j.boxId === b.id);
  const title = el("button", { type: "button", class: "link card-open" }, b.recipientEmail);
  title.addEventListener("click", () => app.navigate({ name: "box", id: b.id }));
  return el("li", { class: "card", "data-box": b.id },
    el("h2", { class: "card-title" }, title,
      el("span", { class: `badge badge-${b.status}` }, STATUS_LABEL[b.status] ?? b.status)),
    el("p", { class: "muted" }, `Aangemaakt ${formatDate(b.createdAt)}`),
    el("p", { class: "muted" }, facts.join(" · ")),
    uploading ? el("p", {}, "Upload bezig…") : null,
    b.status === "open" && b.key === "missing" ? el("p", { class: "warn-text" }, "De sleutel van dit pakket staat niet in je sleutelopslag.") : null);
}

export function renderOverview(app, main) {
  const life = viewLife();
  let waiting = false;  // the last load failed for want of a connection
  const keys = el("div", { class: "key-notices" });
  const list = el("div", { class: "boxes" }, el("p", { class: "muted" }, "Pakketten laden…"));
  const newBox = button("Nieuw pakket", "primary", () => app.navigate({ name: "new" }));
  fill(main,
    el("div", { class: "page-head" }, el("h1", {}, "Mijn pakketten"), newBox),
    el("p", {}, INTRO),
    keys,
    list);

  const cleanup = async (boxes) => {
    try {
      const r = await app.bridge.cleanupKeys();
      app.keysCleaned = true;
      if (!life.alive()) return;
      const shared = new Set(r?.sharedWithKey ?? []);
      const open = boxes.filter((b) => shared.has(b.id));
      const parts = [];
      if (open.length > 0) {
        parts.push(notice("warn",
          el("p", {}, el("strong", {}, "Het delen is niet afgerond. "),
            "Van deze gedeelde pakketten staat de sleutel nog in je sleutelopslag. Open het pakket om de link te tonen en het delen af te ronden:"),
          el("ul", {}, open.map((b) => el("li", {}, `${b.recipientEmail} (aangemaakt ${formatDate(b.createdAt)})`)))));
      }
      const failed = Number(r?.failed) || 0;
      if (failed > 0) {
        parts.push(notice("warn", el("p", {},
          `${plural(failed, "sleutel", "sleutels")} van gesloten pakketten ${failed === 1 ? "kon" : "konden"} niet worden verwijderd. Zelvo probeert het later opnieuw.`)));
      }
      fill(keys, parts);
    } catch (err) {
      app.keysCleaned = true;
      if (life.alive()) fill(keys, notice("warn", el("p", {}, `Kon niet controleren of er nog sleutels van gesloten pakketten staan: ${errorMessage(err)}`)));
    }
  };

  const load = singleFlight(async () => {
    let boxes;
    try {
      boxes = await app.bridge.listBoxes();
    } catch (err) {
      if (!life.alive()) return;
      // Without a connection the banner already says so; the list comes by
      // itself once the service is back.
      waiting = codeOf(err) === "offline";
      fill(list, waiting
        ? el("p", { class: "muted" }, "Je pakketten verschijnen hier zodra er weer verbinding is.")
        : notice("error", el("p", {}, errorMessage(err)),
          el("p", {}, button("Opnieuw proberen", "small", () => load()))));
      return;
    }
    waiting = false;
    if (!life.alive()) return;
    // A redraw must not take the focus away from a card the user is on.
    const focused = document.activeElement?.closest?.("[data-box]")?.getAttribute("data-box");
    if (boxes.length === 0) {
      fill(list, el("p", {}, "Je hebt nog geen pakketten. Maak een nieuw pakket om bestanden te delen."));
    } else {
      fill(list, el("ul", { class: "cards" }, boxes.map((b) => card(app, b))));
      if (focused) list.querySelector(`[data-box="${CSS.escape(focused)}"] .card-open`)?.focus();
    }
    if (!app.keysCleaned) await cleanup(boxes);
  }, life.alive);
  load();
  return {
    onStatus: (st) => { if (waiting && st?.online) load(); },
    onBoxes: () => load(),
    onJobGone: () => load(),
    dispose: life.dispose,
  };
}
