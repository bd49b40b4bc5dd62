// The offer flow: files offered from outside the window (the file manager,
// a hand-off link that any web page can open). Such an offer is outside
// input: nothing happens until the user clicks "Doorgaan", and nothing goes
// into a box until the user picks one and confirms. One offer is shown at a
// time; it survives a sign-in in between; every offer the user does not
// accept is discarded.
import { el, fill, button, notice, openDialog, errorMessage, codeOf, createErrorNotice } from "../dom.js";
import { formatBytes, formatDate, plural, rejectLabel } from "../format.js";
import { boxFields, shownAtField } from "./newbox.js";
import { addSummary } from "./common.js";

const OUTSIDE = new Set(["shell", "durizud"]);

const usable = (o) => (o.items ?? []).filter((i) => !i.reject);

function itemList(o) {
  return el("ul", { class: "offer-items" }, (o.items ?? []).map((i) => i.reject
    ? el("li", { class: "muted" }, `${i.name || "(naam onbekend)"} · kan niet mee: ${rejectLabel(i.reject)}`)
    : el("li", {}, `${i.name || "(naam onbekend)"} · ${formatBytes(i.size)}`)));
}

export class OfferFlow {
  constructor(app) {
    this.app = app;
    this.queue = [];
    this.confirmed = new Set();
    this.open = null;
  }

  add(offer) {
    if (!offer?.id || !OUTSIDE.has(offer.origin)) return;
    const at = this.queue.findIndex((o) => o.id === offer.id);
    if (at >= 0) {
      this.queue[at] = offer;
      if (this.open?.id === offer.id) this.open.replace(offer);
    } else {
      this.queue.push(offer);
    }
    this.next();
  }

  remove(id) {
    this.queue = this.queue.filter((o) => o.id !== id);
    this.confirmed.delete(id);
    if (this.open?.id === id) {
      // The engine ended it: nothing is left to discard.
      this.open.keep = true;
      this.open.dialog.close();
    }
  }

  resume() {
    this.next();
  }

  waiting() {
    return this.queue.length;
  }

  // The login view shows how many offers wait.
  count() {
    return this.waiting();
  }

  current() {
    return this.open ? this.queue.find((o) => o.id === this.open.id) ?? null : null;
  }

  next() {
    const app = this.app;
    if (!app.started || this.open) return;
    const o = this.queue[0];
    if (!o) return;
    if (this.confirmed.has(o.id) && !app.signedIn()) return;
    this.show(o);
  }

  show(first) {
    const app = this.app;
    let offer = first;
    let accepted = false;
    const content = el("div", { class: "offer-body" });
    const state = { id: offer.id, keep: false, dialog: null, replace: (o) => { offer = o; } };
    this.open = state;
    const dlg = openDialog("Bestanden aangeboden", content);
    dlg.element.classList.add("offer-dialog");
    state.dialog = dlg;
    const closeBtn = () => button("Annuleren", "secondary", () => dlg.close());
    dlg.closed.then(() => {
      this.open = null;
      if (!state.keep) {
        this.queue = this.queue.filter((o) => o.id !== state.id);
        this.confirmed.delete(state.id);
        if (!accepted) app.bridge.discardOffer(state.id).catch(() => {});
      }
      this.next();
    });

    let created = null;  // a box made by "Nieuw pakket": never made twice
    const choose = async (topError) => {
      const sharepoint = offer.kind === "sharepoint";
      fill(content, topError, el("p", { class: "muted" }, sharepoint && !offer.described ? "Bestanden opzoeken in SharePoint…" : "Pakketten laden…"));
      if (!offer.described) {
        try {
          offer = await app.bridge.describeOffer(offer.id);
        } catch (err) {
          describeFailed(err);
          return;
        }
      }
      let boxes;
      try {
        boxes = (await app.bridge.listBoxes()).filter((b) => b.status === "open" && b.key !== "missing");
      } catch (err) {
        fill(content, notice("error", el("p", {}, errorMessage(err))),
          el("div", { class: "actions" }, closeBtn(), button("Opnieuw proberen", "primary", () => choose())));
        return;
      }
      if (!dlg.element.open) return;
      const items = usable(offer);
      if (items.length === 0) {
        const cancel = closeBtn();
        fill(content, notice("warn", el("p", {}, "Geen van de aangeboden bestanden kan in een pakket.")), itemList(offer),
          el("div", { class: "actions" }, cancel));
        cancel.focus();
        return;
      }
      if (created && !boxes.some((b) => b.id === created)) created = null;
      const here = app.route?.name === "box" ? app.route.id : null;
      let pre = created ?? (boxes.some((b) => b.id === here) ? here : boxes.length === 0 ? "new" : null);
      const fields = boxFields(app.status?.limits?.maxExpiryDays ?? 0);
      const newFields = el("div", { class: "new-box-fields" }, fields.elements);
      const group = el("fieldset", { class: "choices" }, el("legend", {}, "In welk pakket?"));
      const radio = (value, label) => {
        const rid = `offer-box-${value}`;
        const input = el("input", { type: "radio", name: "offer-box", id: rid, value });
        if (value === pre) input.checked = true;
        input.addEventListener("change", () => { newFields.hidden = value !== "new"; });
        return el("div", { class: "check" }, input, el("label", { for: rid }, label));
      };
      for (const b of boxes) {
        group.append(radio(b.id, `${b.recipientEmail} · ${plural(b.fileCount, "bestand", "bestanden")} · verloopt ${formatDate(b.expiresAt)}`));
      }
      if (!created) group.append(radio("new", "Nieuw pakket"));
      newFields.hidden = pre !== "new";
      group.append(newFields);
      const message = el("div", { class: "message" });
      const addBtn = button(`${plural(items.length, "bestand", "bestanden")} toevoegen`, "primary", async () => {
        message.replaceChildren();
        const picked = group.querySelector("input[name=offer-box]:checked")?.value ?? null;
        if (!picked) {
          fill(message, notice("error", el("p", {}, "Kies eerst een pakket.")));
          return;
        }
        try {
          let target = picked;
          if (picked === "new") {
            const nb = fields.read();
            const made = await app.bridge.createBox(nb);
            created = made.id;
            target = made.id;
            // From now on the new box is the choice.
            const r = radio(made.id, `${made.recipientEmail} · ${plural(0, "bestand", "bestanden")} · verloopt ${formatDate(made.expiresAt)}`);
            group.querySelector(`#offer-box-new`)?.closest(".check")?.replaceWith(r);
            r.querySelector("input").checked = true;
            newFields.hidden = true;
          }
          const result = await app.bridge.acceptOffer(offer.id, target);
          accepted = true;
          dlg.close();
          app.navigate({ name: "box", id: target });
          const s = addSummary(result);
          app.flash(s.kind, s.text);
        } catch (err) {
          if (!shownAtField(err)) fill(message, createErrorNotice(err, () => app.bridge.openPortal()));
        }
      });
      fill(content,
        topError,
        el("p", {}, sharepoint ? "Deze bestanden uit SharePoint zijn aangeboden:" : "Deze bestanden zijn aangeboden:"),
        itemList(offer),
        group,
        el("p", { class: "hint" }, "De bestanden worden op deze computer versleuteld. Er wordt niets gedeeld tot je het pakket zelf deelt."),
        message,
        el("div", { class: "actions" }, closeBtn(), addBtn));
      (group.querySelector("input:checked") ?? group.querySelector("input"))?.focus();
    };

    const retryWith = (label, primary, action) => button(label, primary ? "primary" : "", async () => {
      try {
        await action();
      } catch (err) {
        if (codeOf(err) === "signin_cancelled") return choose();
        return choose(notice("error", el("p", {}, errorMessage(err))));
      }
      return choose();
    });
    const describeFailed = (err) => {
      if (!dlg.element.open) return;
      const code = codeOf(err);
      if (code === "files_consent") {
        fill(content, notice("info", el("p", {}, "Om deze bestanden te lezen heeft Zelvo één keer je toestemming nodig voor SharePoint. Dat gaat in je browser; Zelvo leest alleen wat jij aanwijst.")),
          el("div", { class: "actions" }, closeBtn(), retryWith("Toestemming geven", true, () => app.bridge.grantFiles())));
      } else if (code === "graph_interaction") {
        fill(content, notice("warn", el("p", {}, "Microsoft 365 vraagt je om je opnieuw aan te melden.")),
          el("div", { class: "actions" }, closeBtn(), retryWith("Opnieuw aanmelden", false, () => app.bridge.reauthenticate())));
      } else {
        fill(content, notice("error", el("p", {}, errorMessage(err))),
          el("div", { class: "actions" }, closeBtn(), button("Opnieuw proberen", "primary", () => choose())));
      }
    };

    if (this.confirmed.has(offer.id)) {
      choose();
      return;
    }
    const n = (offer.items ?? []).length;
    const one = n === 1;
    const from = offer.kind === "sharepoint" ? " uit SharePoint aangeboden." : " van deze computer aangeboden.";
    const cancel = closeBtn();
    const go = button("Doorgaan", "primary", () => {
      this.confirmed.add(offer.id);
      if (!app.signedIn()) {
        state.keep = true;
        dlg.close();
        app.navigate({ name: "overview" });
        return;
      }
      choose();
    });
    fill(content,
      el("p", {}, `Er ${one ? "is" : "zijn"} ${plural(n, "bestand", "bestanden")}${from} Wil je ${one ? "dat" : "die"} veilig delen?`),
      offer.described ? itemList(offer) : null,
      el("p", { class: "hint" }, "Heb je hier niet zelf om gevraagd? Kies dan Annuleren. Er gebeurt niets tot je een pakket kiest en bevestigt."),
      el("div", { class: "actions" }, cancel, go));
    cancel.focus();
  }
}
