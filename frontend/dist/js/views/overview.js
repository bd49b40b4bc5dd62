// The overview of the user's boxes: the list as the service has it.
import { el, fill, notice, createErrorNotice } from "../dom.js";
import { STATUS_LABEL, formatBytes, formatDate, plural } from "../format.js";

export function renderOverview(app, main) {
  let gone = false;
  const list = el("div", { class: "boxes" }, notice("info", el("p", {}, "Pakketten laden…")));
  fill(main, el("h1", {}, "Mijn pakketten"), list);
  const load = async () => {
    try {
      const boxes = await app.bridge.listBoxes();
      if (gone) return;
      if (boxes.length === 0) {
        fill(list, el("p", { class: "muted" }, "Je hebt nog geen pakketten."));
        return;
      }
      fill(list, el("ul", { class: "cards" }, boxes.map((b) => el("li", { class: "card" },
        el("p", { class: "card-title" }, b.recipientEmail,
          el("span", { class: `badge badge-${b.status}` }, STATUS_LABEL[b.status] ?? b.status)),
        el("p", { class: "muted" },
          `${plural(b.fileCount, "bestand", "bestanden")}, ${formatBytes(b.totalBytes)} · verloopt ${formatDate(b.expiresAt)}`)))));
    } catch (err) {
      if (!gone) fill(list, createErrorNotice(err, () => app.bridge.openPortal()));
    }
  };
  load();
  return {
    onBoxes: () => load(),
    dispose: () => { gone = true; },
  };
}
