// The overview of the user's boxes, in the service's order (newest first),
// and once after each sign-in the clean-up of keys of closed boxes.
import { el, fill, button, notice, errorMessage, codeOf, viewLife } from "../dom.js";
import { STATUS_LABEL, formatBytes, formatDate, plural, expiryWord } from "../format.js";
import { INTRO } from "./newbox.js";
import { singleFlight } from "./common.js";

// A box's description is in its sealed list, which the service cannot read:
// the page opens each box whose key is here once per version of its list,
// after the cards are drawn, and remembers what it read.
const described = new Map();  // box id → { version, text }
const reading = new Set();    // box ids being opened for it

const firstLine = (text) => String(text ?? "").split(/\r?\n/).map((l) => l.trim()).find((l) => l) ?? "";

async function readDescriptions(app, boxes, alive, show) {
  for (const b of boxes) {
    if (!alive()) return;
    if (b.key === "missing" || !(b.manifestVersion > 0) || reading.has(b.id)) continue;
    if (described.get(b.id)?.version === b.manifestVersion) continue;
    reading.add(b.id);
    try {
      const d = await app.bridge.openBox(b.id);
      described.set(b.id, { version: d.manifestVersion ?? b.manifestVersion, text: firstLine(d.description) });
      if (alive()) show(b.id);
    } catch {
      // Without it the card still tells the box by recipient and date.
    } finally {
      reading.delete(b.id);
    }
  }
}

function card(app, b) {
  const facts = [plural(b.fileCount, "bestand", "bestanden")];
  if (b.totalBytes > 0) facts.push(formatBytes(b.totalBytes));
  facts.push(`${expiryWord(b.status, b.expiresAt).toLowerCase()} ${formatDate(b.expiresAt)}`);
  const uploading = [...app.jobs.values()].some((j) => j.boxId === b.id);
  const title = el("button", { type: "button", class: "link card-open" }, b.recipientEmail);
  title.addEventListener("click", () => app.navigate({ name: "box", id: b.id }));
  const known = described.get(b.id);
  const desc = known && known.version === b.manifestVersion ? known.text : "";
  return el("li", { class: "card", "data-box": b.id },
    el("h2", { class: "card-title" }, title,
      el("span", { class: `badge badge-${b.status}` }, STATUS_LABEL[b.status] ?? b.status)),
    el("p", { class: "card-desc", title: desc }, desc),
    el("p", { class: "muted" }, `Aangemaakt ${formatDate(b.createdAt)}`),
    el("p", { class: "muted" }, facts.join(" · ")),
    uploading ? el("p", {}, "Upload bezig…") : null,
    b.status === "open" && b.key === "missing" ? el("p", { class: "warn-text" }, "De sleutel van dit pakket staat niet in je sleutelopslag.") : null,
    // Shared, but the key is still here: the link has not been brought to
    // the recipient and finished.
    b.status === "shared" && b.key === "present" ? el("p", { class: "warn-text" }, "Link nog niet afgerond") : null);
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
    // With no boxes the way to make one is in the empty list itself.
    newBox.hidden = boxes.length === 0;
    if (boxes.length === 0) {
      fill(list, el("div", { class: "empty" },
        el("p", { class: "empty-title" }, "Je hebt nog geen pakketten."),
        el("p", {}, "Maak een pakket, zet er bestanden in en deel de link: alleen de ontvanger haalt ze op, met een eenmalige code, tot de verloopdatum."),
        button("Nieuw pakket", "primary", () => app.navigate({ name: "new" }))));
    } else {
      fill(list, el("ul", { class: "cards" }, boxes.map((b) => card(app, b))));
      if (focused) list.querySelector(`[data-box="${CSS.escape(focused)}"] .card-open`)?.focus();
      readDescriptions(app, boxes, life.alive, (boxId) => {
        const known = described.get(boxId);
        const p = list.querySelector(`[data-box="${CSS.escape(boxId)}"] .card-desc`);
        if (p && known) {
          fill(p, known.text);
          p.title = known.text;
        }
      });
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
