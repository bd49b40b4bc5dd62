// Page helpers: elements built without markup (every text from the program
// becomes a text node, so a file name or message can never change the
// page), buttons that cannot fire twice, notices, progress bars, dialogs,
// and the Dutch text of any failure.
import { CoreError } from "./bridge.js";

export class UserError extends Error {
  constructor(message) {
    super(message);
    this.name = "UserError";
  }
}

function add(parent, children) {
  for (const c of children.flat(Infinity)) {
    if (c === null || c === undefined || c === false) continue;
    parent.append(typeof c === "string" ? document.createTextNode(c) : c);
  }
  return parent;
}

export function el(tag, attrs = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs ?? {})) e.setAttribute(k, v);
  return add(e, children);
}

export function append(parent, ...children) {
  return add(parent, children);
}

export function fill(parent, ...children) {
  parent.replaceChildren();
  return add(parent, children);
}

// A view whose actions must stay in sight: the window holds the header,
// the view's pane, which scrolls, and the bar below it. Nothing scrolls
// under the bar, so it never covers a row or a field. `holder` is the
// element that holds pane and bar (main, or a form in main); the app
// undoes this on the next view (unpane).
export function paned(holder, pane, bar) {
  document.body.classList.add("paned-view");
  holder.classList.add("paned");
  pane.classList.add("pane");
  bar.classList.add("action-bar");
}

export function unpane(main) {
  document.body.classList.remove("paned-view");
  main.classList.remove("paned");
}

// A view's lifetime: alive() holds until the app calls dispose(), so that
// an answer that arrives after the user left the view draws nothing.
export function viewLife() {
  let gone = false;
  return {
    alive: () => !gone,
    dispose: () => { gone = true; },
  };
}

export function byId(id) {
  const e = document.getElementById(id);
  if (!e) throw new Error("element ontbreekt: " + id);
  return e;
}

export function errorMessage(err) {
  if (err instanceof CoreError || err instanceof UserError) return err.message;
  return "Er ging iets mis. Probeer het opnieuw.";
}

export function codeOf(err) {
  return err instanceof CoreError ? err.code : "";
}

// Emptied first, so that the same text said twice is read out twice.
export function announce(text) {
  const live = document.getElementById("live");
  if (!live) return;
  live.textContent = "";
  requestAnimationFrame(() => { live.textContent = text; });
}

export function run(action, onError) {
  try {
    const r = action();
    if (r && typeof r.then === "function") r.then(undefined, onError);
  } catch (err) {
    onError(err);
  }
}

export function button(label, cls, onClick, onError) {
  const b = el("button", { type: "button", class: cls || "" }, label);
  let busy = false;
  b.addEventListener("click", (ev) => {
    if (busy || b.disabled) return;
    let r;
    try {
      r = onClick(ev);
    } catch (err) {
      onError?.(err);
      return;
    }
    if (r && typeof r.then === "function") {
      busy = true;
      b.disabled = true;
      r.then(undefined, (err) => onError?.(err)).finally(() => {
        busy = false;
        b.disabled = false;
      });
    }
  });
  return b;
}

export function notice(kind, ...children) {
  const attrs = { class: `notice notice-${kind}` };
  if (kind === "error") attrs.role = "alert";
  return el("div", attrs, ...children);
}

export function createErrorNotice(err, openPortal) {
  const message = errorMessage(err);
  if (codeOf(err) !== "region_required") return notice("error", el("p", {}, message));
  const failure = el("p", { class: "notice-detail" });
  failure.hidden = true;
  const b = button("Portaal openen", "small", () => openPortal(), (e) => {
    failure.hidden = false;
    fill(failure, errorMessage(e));
  });
  return notice("error", el("p", {}, message), el("p", {}, b), failure);
}

export function progress(label, value, max) {
  const p = el("progress", { "aria-label": label });
  setProgress(p, value, max);
  return p;
}

export function setProgress(p, value, max) {
  const m = Math.max(1, Number(max) || 0);
  p.max = m;
  p.value = Math.min(m, Math.max(0, Number(value) || 0));
}

let dialogCount = 0;

export function openDialog(title, ...children) {
  const id = `dialog-title-${++dialogCount}`;
  const heading = el("h2", { id, tabindex: "-1" }, title);
  const d = el("dialog", { class: "dialog", "aria-labelledby": id }, heading, ...children);
  let done;
  const closed = new Promise((r) => { done = r; });
  d.addEventListener("close", () => {
    d.remove();
    done();
  });
  document.body.append(d);
  d.showModal();
  heading.focus();
  return { element: d, close: () => { if (d.open) d.close(); }, closed };
}

// Asks before an action. With `action`, the confirm button runs it inside
// the dialog: the dialog closes when it succeeds, and a failure is shown in
// the dialog the user acted in, which stays open to try again or cancel.
export async function confirmDialog(title, text, confirmLabel, danger, action) {
  let yes = false;
  let busy = false;
  const message = el("div", { class: "message" });
  const cancel = button("Annuleren", "secondary", () => dlg.close());
  const ok = button(confirmLabel, danger ? "danger" : "primary", async () => {
    if (action) {
      message.replaceChildren();
      busy = true;
      cancel.disabled = true;
      try {
        await action();
      } finally {
        busy = false;
        cancel.disabled = false;
      }
    }
    yes = true;
    dlg.close();
  }, (err) => {
    fill(message, notice("error", el("p", {}, errorMessage(err))));
    // Back on the button once it is enabled again, to try once more.
    setTimeout(() => ok.focus(), 0);
  });
  const dlg = openDialog(title, el("p", {}, text), message, el("div", { class: "actions" }, cancel, ok));
  // Escape must not leave a call running behind a closed dialog.
  dlg.element.addEventListener("cancel", (ev) => { if (busy) ev.preventDefault(); });
  cancel.focus();
  await dlg.closed;
  return yes;
}

// Small line icons drawn in the text colour, so that they follow the colour
// scheme; always hidden from screen readers (the control carries the name).
const ICONS = {
  trash: "M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13M10 11v6M14 11v6",
  check: "M4 12.5l5 5L20 6.5",
  pause: "M8 5v14M16 5v14",
  play: "M7 5l12 7-12 7z",
};
export function icon(name) {
  const ns = "http://www.w3.org/2000/svg";
  const svg = document.createElementNS(ns, "svg");
  svg.setAttribute("viewBox", "0 0 24 24");
  svg.setAttribute("class", `icon icon-${name}`);
  svg.setAttribute("aria-hidden", "true");
  svg.setAttribute("focusable", "false");
  const p = document.createElementNS(ns, "path");
  p.setAttribute("d", ICONS[name]);
  svg.append(p);
  return svg;
}
