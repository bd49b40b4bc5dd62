// One box. Its details and files come with the box views.
import { el, fill } from "../dom.js";

export function renderDetail(app, main, id) {
  fill(main, el("h1", {}, "Pakket"), el("p", { class: "muted" }, String(id ?? "")));
  return {};
}
