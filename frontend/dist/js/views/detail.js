// One box: its facts, its files and their uploads, adding files by drop or
// chooser, the description, sharing, revoking and deleting. Answers that
// come in after the user has left the view are dropped.
import { el, fill, button, notice, announce, errorMessage, codeOf, openDialog, confirmDialog, progress, viewLife, icon, paned } from "../dom.js";
import { STATUS_LABEL, formatBytes, formatDate, plural, expiryWord, fileStateText } from "../format.js";
import { singleFlight, jobRow, addSummary, doneMark } from "./common.js";
import { openShareDialog } from "./share.js";

const NO_KEY = new Set(["key_missing", "key_unreadable"]);
const SEALED_LIST = "De lijst van bestanden is alleen met de link te openen: de sleutel staat in de link van de ontvanger en niet meer op deze computer.";

// The description dialog saves inside itself: a refusal is shown there and
// the text typed stays, to try again or cancel. Gives the saved box, or
// null when cancelled.
function editDescription(current, save) {
  return new Promise((resolve) => {
    let result = null;
    const area = el("textarea", { id: "description-edit", rows: "4", maxlength: "500" });
    area.value = current ?? "";
    const message = el("div", { class: "message" });
    const cancel = button("Annuleren", "secondary", () => dlg.close());
    const ok = button("Opslaan", "primary", async () => {
      message.replaceChildren();
      cancel.disabled = true;
      try {
        result = await save(area.value.trim());
      } finally {
        cancel.disabled = false;
      }
      dlg.close();
    }, (err) => {
      fill(message, notice("error", el("p", {}, errorMessage(err))));
      setTimeout(() => area.focus(), 0);
    });
    const dlg = openDialog("Omschrijving wijzigen",
      el("div", { class: "field" }, el("label", { for: "description-edit" }, "Omschrijving"), area),
      message,
      el("div", { class: "actions" }, cancel, ok));
    dlg.element.addEventListener("cancel", (ev) => { if (cancel.disabled) ev.preventDefault(); });
    area.focus();
    dlg.closed.then(() => resolve(result));
  });
}

export function renderDetail(app, main, id) {
  const life = viewLife();
  let waiting = false;  // the last load failed for want of a connection
  let box = null;
  const rows = new Map();  // job id → row updater
  const badge = el("span", { class: "badge" });
  const heading = el("h1", {}, "Pakket");
  const message = el("div", { class: "message" });
  const body = el("div", { class: "detail" }, el("p", { class: "muted" }, "Pakket openen…"));
  // The box's actions stay in sight however many files it holds.
  const bar = el("div", {});
  const pane = el("div", {}, el("div", { class: "page-head titled" }, heading, badge), message, body);
  fill(main, pane, bar);
  paned(main, pane, bar);

  // A message reports one action on the box as it was then: once the box
  // has changed state (shared, revoked) it no longer holds and goes.
  let saidOf = null;
  const say = (kind, text) => {
    if (!life.alive()) return;
    saidOf = box?.status ?? null;
    fill(message, notice(kind, el("p", {}, text)));
    announce(text);
  };
  const fail = (err) => say("error", errorMessage(err));

  const add = async (origin, paths) => {
    if (!Array.isArray(paths) || paths.length === 0) return;
    if (!box || box.status !== "open") {
      say("warn", "Aan dit pakket kun je geen bestanden meer toevoegen.");
      return;
    }
    // The user's own action in the window is the confirmation.
    const offer = await app.bridge.offerPaths(origin, paths);
    const r = await app.bridge.acceptOffer(offer.id, id);
    const s = addSummary(r);
    say(s.kind, s.text);
    load();
  };

  const fileRow = (f) => {
    const open = box.status === "open";
    const name = f.state === "unlisted" ? "(onbekend bestand)" : f.name;
    // Quiet beside the upload's own buttons: the one red button of the view
    // is the box's own deletion.
    const remove = () => {
      const b = button("", "small quiet icon-only", async () => {
        const yes = await confirmDialog("Bestand verwijderen?", `"${name}" gaat uit het pakket en van de server.`, "Verwijderen", true,
          () => app.bridge.removeFile(id, f.fileId));
        if (yes) load();
      }, fail);
      b.setAttribute("aria-label", `Verwijderen: ${name}`);
      b.title = "Verwijderen";
      fill(b, icon("trash"));
      return b;
    };
    const job = f.jobId ? app.jobs.get(f.jobId) : null;
    if (job) {
      const r = jobRow(app, job, { onError: fail, extra: () => (open ? [remove()] : []) });
      rows.set(job.id, r.update);
      return r.row;
    }
    const status = f.state === "complete" ? doneMark(fileStateText(f)) : fileStateText(f);
    const bar = progress(`Voortgang van ${name}`, 0, 1);
    bar.hidden = true;
    return el("li", { class: `file-row${f.state === "complete" ? "" : " problem"}`, "data-file": f.fileId },
      el("div", { class: "row-head" }, el("span", { class: "job-name" }, name), el("span", { class: "muted" }, formatBytes(f.size))),
      bar,
      el("div", { class: "row-foot" }, el("span", { class: "job-status" }, status), el("div", { class: "row-actions" }, open ? remove() : null)));
  };

  const draw = () => {
    const b = box;
    const open = b.status === "open";
    rows.clear();
    if (saidOf !== null && saidOf !== b.status) {
      saidOf = null;
      message.replaceChildren();
    }
    fill(heading, `Pakket voor ${b.recipientEmail}`);
    badge.className = `badge badge-${b.status}`;
    fill(badge, STATUS_LABEL[b.status] ?? b.status);
    // Once the key has left this computer (a finished share) the file list
    // cannot be read here; the service still knows how many files there are
    // and their size.
    const sealed = b.key === "missing" && !open && (b.files ?? []).length === 0;
    const count = sealed ? Number(b.fileCount) || 0 : (b.files ?? []).length;
    const total = sealed ? Number(b.totalBytes) || 0 : (b.files ?? []).reduce((s, f) => s + (Number(f.size) || 0), 0);
    // Beside the description it changes, so the view stays short enough
    // for a box's first files to show under the facts.
    const describe = open
      ? button("Omschrijving wijzigen", "small", async () => {
        const d = await editDescription(b.description, (text) => app.bridge.setDescription(id, text));
        if (d === null || !life.alive()) return;
        box = d;
        draw();
      }, fail)
      : null;
    const facts = el("dl", { class: "facts" },
      el("dt", {}, "Ontvanger"), el("dd", {}, b.recipientEmail),
      el("dt", {}, expiryWord(b.status, b.expiresAt)), el("dd", {}, formatDate(b.expiresAt)),
      b.sharedAt ? [el("dt", {}, "Gedeeld"), el("dd", {}, formatDate(b.sharedAt))] : null,
      el("dt", {}, "Inhoud"), el("dd", {}, `${plural(count, "bestand", "bestanden")}, ${formatBytes(total)}`),
      el("dt", {}, "Omschrijving"), el("dd", { class: "with-action" }, el("span", {}, sealed ? "(alleen te lezen met de link)" : b.description || "(geen)"), describe));
    const unfinished = b.status === "shared" && b.key === "present"
      ? notice("warn", el("p", {}, "Het delen is nog niet afgerond: de sleutel staat nog in je sleutelopslag."),
        el("p", {}, button("Link tonen en afronden", "primary", async () => {
          await openShareDialog(app, id, b.recipientEmail);
          load();
        }, fail)))
      : null;
    const drop = open
      ? el("div", { class: "dropzone", "data-file-drop-target": "" },
        el("p", {}, "Sleep bestanden hierheen om ze toe te voegen."),
        button("Bestanden kiezen", "", async () => {
          const paths = await app.bridge.pickFiles();
          if (life.alive()) await add("dialog", paths);
        }, fail),
        el("p", { class: "hint" }, "Mappen kunnen niet in een pakket. De bestanden blijven op hun plek staan tot de upload klaar is."))
      : null;
    const files = b.files ?? [];
    const list = sealed && count > 0
      ? el("p", { class: "muted" }, SEALED_LIST)
      : files.length === 0
      ? el("p", { class: "muted" }, open ? "Dit pakket is nog leeg." : "Dit pakket bevat geen bestanden.")
      : el("ul", { class: "jobs files" }, files.map(fileRow));
    const back = button("Terug naar mijn pakketten", "secondary back", () => app.navigate({ name: "overview" }));
    let bottom;
    if (open) {
      const share = button("Delen", "primary", async () => {
        const yes = await confirmDialog("Pakket delen?",
          `Na het delen kun je niets meer toevoegen of wijzigen. ${b.recipientEmail} kan de bestanden ophalen tot ${formatDate(b.expiresAt)}.`, "Delen", false,
          () => app.bridge.share(id));
        if (!yes) return;
        await openShareDialog(app, id, b.recipientEmail);
        load();
      }, fail);
      share.disabled = !b.readyToShare;
      const del = button("Pakket verwijderen", "danger", async () => {
        const yes = await confirmDialog("Pakket verwijderen?",
          "Het pakket, de bestanden op de server en de sleutel worden verwijderd. Dit kan niet ongedaan worden gemaakt.", "Verwijderen", true,
          () => app.bridge.deleteBox(id));
        if (yes && life.alive()) app.navigate({ name: "overview" });
      }, fail);
      bottom = el("div", { class: "actions bottom" }, back, el("div", { class: "actions-end" }, del, share));
    } else if (b.status === "shared") {
      const revoke = button("Intrekken", "danger", async () => {
        const yes = await confirmDialog("Pakket intrekken?",
          "De ontvanger kan de bestanden daarna niet meer ophalen. Dit kan niet ongedaan worden gemaakt.", "Intrekken", true,
          () => app.bridge.revoke(id));
        if (yes) load();
      }, fail);
      bottom = el("div", { class: "actions bottom" }, back, el("div", { class: "actions-end" }, revoke));
    } else {
      bottom = el("div", { class: "actions bottom" }, back);
    }
    // Keep the keyboard where it was when the box is drawn again.
    const focusKey = focusKeyOf(main);
    fill(body,
      facts,
      unfinished,
      drop,
      el("h2", {}, "Bestanden"),
      list);
    fill(bar,
      open && !b.readyToShare && files.length > 0 ? el("p", { class: "hint" }, "Delen kan zodra alle uploads klaar zijn.") : null,
      bottom);
    restoreFocus(main, focusKey);
  };

  const load = singleFlight(async () => {
    try {
      const d = await app.bridge.openBox(id);
      if (!life.alive()) return;
      waiting = false;
      box = d;
      draw();
    } catch (err) {
      if (!life.alive()) return;
      const code = codeOf(err);
      // Without a connection the banner already says so; the box opens by
      // itself once the service is back.
      waiting = code === "offline";
      if (waiting) {
        fill(body, el("p", { class: "muted" }, "Het pakket wordt geopend zodra er weer verbinding is."),
          el("div", { class: "actions" }, button("Terug naar mijn pakketten", "secondary", () => app.navigate({ name: "overview" }))));
        return;
      }
      fill(body,
        notice("error", el("p", {}, errorMessage(err)),
          NO_KEY.has(code) ? el("p", {}, "Zonder sleutel kan Zelvo de inhoudslijst niet lezen en niets toevoegen. Is het pakket op een ander apparaat of in het portaal begonnen, maak het dan daar af.") : null),
        el("div", { class: "actions" },
          button("Terug naar mijn pakketten", "secondary", () => app.navigate({ name: "overview" })),
          code !== "not_found" ? button("Opnieuw proberen", "primary", () => load()) : null));
    }
  }, life.alive);
  load();

  return {
    dispose: life.dispose,
    onJob: (j) => {
      if (j.boxId !== id) return;
      const u = rows.get(j.id);
      if (u) u(j);
      else load();
    },
    // Going offline or back changes what the rows say ("Wacht op verbinding").
    onStatus: (st) => {
      if (waiting && st?.online) load();
      for (const [jobId, u] of rows) {
        const j = app.jobs.get(jobId);
        if (j) u(j);
      }
    },
    onJobGone: (g) => { if (g?.boxId === id) load(); },
    onBoxes: (boxId) => { if (!boxId || boxId === id) load(); },
    onDrop: (paths) => { add("drop", paths).catch(fail); },
  };
}

// The focused button, told by its accessible name, so that the same button
// can be focused again after a redraw.
function focusKeyOf(root) {
  const a = document.activeElement;
  if (!a || !root.contains(a) || a.tagName !== "BUTTON") return null;
  return a.getAttribute("aria-label") || a.textContent;
}

function restoreFocus(root, key) {
  if (!key) return;
  for (const b of root.querySelectorAll("button")) {
    if ((b.getAttribute("aria-label") || b.textContent) === key && !b.disabled) {
      b.focus();
      return;
    }
  }
}
