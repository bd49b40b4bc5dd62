// A new box for one recipient. The form itself comes with the box views.
import { el, fill } from "../dom.js";

export function renderNewBox(app, main) {
  fill(main, el("h1", {}, "Nieuw pakket"));
  return {};
}
