// All uploads: one line per job with its state.
import { el, fill } from "../dom.js";
import { jobLabel } from "../format.js";

export function renderQueue(app, main) {
  const list = el("ul", { class: "jobs" });
  const draw = () => fill(list, [...app.jobs.values()].map((j) => el("li", {}, el("span", { class: "job-name" }, j.name), " ", el("span", { class: "muted" }, jobLabel(j)))));
  fill(main, el("h1", {}, "Wachtrij"), list);
  draw();
  return { onJob: draw, onJobGone: draw };
}
