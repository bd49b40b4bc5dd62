// Every upload of this computer across all boxes, oldest first.
import { el, fill, button, notice, announce, errorMessage, viewLife } from "../dom.js";
import { jobRow } from "./common.js";

export function renderQueue(app, main) {
  const message = el("div", { class: "message" });
  const list = el("div", { class: "queue" });
  const rows = new Map();
  // Whose box each upload belongs to; the list of boxes comes once, and
  // rows drawn before it arrive are drawn again with it.
  let recipients = new Map();
  const fail = (err) => {
    fill(message, notice("error", el("p", {}, errorMessage(err))));
    announce(errorMessage(err));
  };
  const draw = () => {
    rows.clear();
    const jobs = [...app.jobs.values()].sort((a, b) => (a.addedAt < b.addedAt ? -1 : a.addedAt > b.addedAt ? 1 : 0));
    if (jobs.length === 0) {
      fill(list, el("p", { class: "muted" }, "Er lopen geen uploads."));
      return;
    }
    const focused = document.activeElement?.closest?.("[data-job]")?.getAttribute("data-job");
    const focusedLabel = document.activeElement?.getAttribute?.("aria-label");
    fill(list, el("ul", { class: "jobs" }, jobs.map((j) => {
      const open = () => {
        const b = button("Pakket openen", "small secondary", () => app.navigate({ name: "box", id: j.boxId }));
        b.setAttribute("aria-label", `Pakket openen van ${j.name}`);
        return b;
      };
      // A job that had failed when the list was drawn stays marked.
      const to = recipients.get(j.boxId);
      const r = jobRow(app, j, { onError: fail, extra: () => [open()], problemOnFail: false, owner: to ? `voor ${to}` : null });
      if (j.state === "failed") r.row.classList.add("problem");
      rows.set(j.id, r.update);
      return r.row;
    })));
    if (focused && focusedLabel) {
      list.querySelector(`[data-job="${CSS.escape(focused)}"] [aria-label="${CSS.escape(focusedLabel)}"]`)?.focus();
    }
  };
  fill(main,
    el("h1", {}, "Wachtrij"),
    el("p", {}, "Uploads lopen door als je dit venster sluit. Na het afsluiten van Zelvo gaan ze verder bij de volgende start."),
    message,
    list,
    el("div", { class: "actions" }, button("Terug naar mijn pakketten", "secondary", () => app.navigate({ name: "overview" }))));
  draw();
  const life = viewLife();
  app.bridge.listBoxes().then((boxes) => {
    if (!life.alive()) return;
    recipients = new Map(boxes.map((b) => [b.id, b.recipientEmail]));
    draw();
  }, () => {});  // without the list the rows only lack their recipient
  return {
    dispose: life.dispose,
    onStatus: () => {
      for (const [jobId, u] of rows) {
        const j = app.jobs.get(jobId);
        if (j) u(j);
      }
    },
    onJob: (j) => {
      const u = rows.get(j.id);
      if (u) u(j);
      else draw();
    },
    onJobGone: () => draw(),
  };
}
