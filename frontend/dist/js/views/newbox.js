// A new box for one recipient, and the box fields that the offer flow
// reuses when the user picks "Nieuw pakket".
import { el, fill, notice, announce, UserError, errorMessage, createErrorNotice, viewLife, paned } from "../dom.js";
import { dateValue } from "../format.js";

export const INTRO = "Een pakket is een set bestanden voor één ontvanger. Bestanden worden op deze computer versleuteld; Korvane kan de inhoud niet lezen.";
const DEFAULT_DAYS = 7;
const DAY = 86400e3;

// The chosen day ends at 23:59 local time; with a maximum, never later
// than a minute before the service's limit, so that the service accepts it.
export function expiryFrom(text, maxDays, now) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(text ?? ""));
  if (!m) throw new UserError("Kies een verloopdatum.");
  const [y, mo, d] = [Number(m[1]), Number(m[2]), Number(m[3])];
  const at = new Date(y, mo - 1, d, 23, 59, 0, 0);
  const valid = at.getFullYear() === y && at.getMonth() === mo - 1 && at.getDate() === d;
  if (!valid || !(at.getTime() > now.getTime())) throw new UserError("De verloopdatum moet in de toekomst liggen.");
  if (!(maxDays > 0)) return at;
  const latest = new Date(now.getTime() + maxDays * DAY - 60e3);
  return at.getTime() < latest.getTime() ? at : latest;
}

let formCount = 0;

const RECIPIENT = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

// A refusal is said at the field it concerns: the field is marked invalid,
// its error is read with it, and typing in it again clears the mark.
function field(id, label, input, hint) {
  const hintId = `${id}-hint`;
  const error = el("p", { class: "field-error", id: `${id}-error` });
  input.setAttribute("aria-describedby", hintId);
  const clear = () => {
    input.removeAttribute("aria-invalid");
    input.setAttribute("aria-describedby", hintId);
    error.replaceChildren();
  };
  input.addEventListener("input", clear);
  const refuse = (message) => {
    input.setAttribute("aria-invalid", "true");
    input.setAttribute("aria-describedby", `${error.id} ${hintId}`);
    fill(error, message);
    input.focus();
    announce(message);
    const e = new UserError(message);
    e.atField = true;
    return e;
  };
  const element = el("div", { class: "field" }, el("label", { for: id }, label), input, error, el("p", { class: "hint", id: hintId }, hint));
  return { element, clear, refuse };
}

// Whether a refusal of `read` is already shown at its field, so that the
// form does not say it a second time.
export const shownAtField = (err) => err instanceof UserError && err.atField === true;

export function boxFields(maxDays) {
  const n = ++formCount;
  const now = new Date();
  const max = Number(maxDays) > 0 ? Number(maxDays) : 0;
  const recipient = el("input", { id: `recipient-${n}`, type: "email", autocomplete: "off", maxlength: "254", spellcheck: "false" });
  const expires = el("input", { id: `expires-${n}`, type: "date", min: dateValue(now) });
  const days = max > 0 ? Math.min(DEFAULT_DAYS, max) : DEFAULT_DAYS;
  expires.value = dateValue(new Date(now.getFullYear(), now.getMonth(), now.getDate() + days));
  if (max > 0) expires.setAttribute("max", dateValue(new Date(now.getFullYear(), now.getMonth(), now.getDate() + max)));
  const description = el("textarea", { id: `description-${n}`, rows: "3", maxlength: "500" });
  const fields = [
    field(recipient.id, "E-mailadres van de ontvanger", recipient, "Alleen dit adres kan de bestanden ophalen, met een eenmalige code."),
    field(expires.id, "Verloopdatum", expires,
      max > 0 ? `Daarna worden de bestanden verwijderd. Maximaal ${max} dagen vanaf vandaag.` : "Daarna worden de bestanden verwijderd."),
    field(description.id, "Omschrijving (optioneel)", description, "Wordt versleuteld opgeslagen; alleen jij en de ontvanger kunnen dit lezen."),
  ];
  const [toField, atField] = fields;
  const read = () => {
    for (const f of fields) f.clear();
    const email = recipient.value.trim().toLowerCase();
    if (!RECIPIENT.test(email)) throw toField.refuse("Vul een geldig e-mailadres van de ontvanger in.");
    let at;
    try {
      at = expiryFrom(expires.value, max, new Date());
    } catch (err) {
      throw atField.refuse(errorMessage(err));
    }
    return { recipientEmail: email, expiresAt: at.toISOString(), description: description.value.trim() };
  };
  return { elements: fields.map((f) => f.element), email: recipient, read };
}

export function renderNewBox(app, main) {
  const life = viewLife();
  let creating = false;
  const fields = boxFields(app.status?.limits?.maxExpiryDays ?? 0);
  const message = el("div", { class: "message" });
  const submit = el("button", { type: "submit", class: "primary" }, "Pakket aanmaken");
  const cancel = el("button", { type: "button", class: "secondary" }, "Annuleren");
  cancel.addEventListener("click", () => app.navigate({ name: "overview" }));
  // The fields scroll; the buttons stay in sight below them.
  const pane = el("div", {}, el("h1", {}, "Nieuw pakket"), el("p", {}, INTRO), el("div", { class: "fields" }, fields.elements, message));
  const bar = el("div", {}, el("div", { class: "actions" }, cancel, submit));
  const form = el("form", { class: "form", novalidate: "" }, pane, bar);
  form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    if (creating) return;
    message.replaceChildren();
    let box;
    try {
      box = fields.read();
    } catch (err) {
      if (!shownAtField(err)) fill(message, notice("error", el("p", {}, errorMessage(err))));
      return;
    }
    creating = true;
    submit.disabled = true;
    try {
      const made = await app.bridge.createBox(box);
      if (life.alive()) app.navigate({ name: "box", id: made.id });
    } catch (err) {
      if (!life.alive()) return;
      submit.disabled = false;
      fill(message, createErrorNotice(err, () => app.bridge.openPortal()));
    } finally {
      creating = false;
    }
  });
  fill(main, form);
  paned(form, pane, bar);
  return { dispose: life.dispose };
}
