// Pieces the box views, the offer flow and the queue view share: the
// loader that never runs twice at once, the buttons of an upload, the
// summary of files added, and a row that follows one upload.
import { el, fill, button, progress, setProgress, icon } from "../dom.js";
import { plural, rejectLabel, jobLabel, waitLabel, progressText } from "../format.js";

// A load that starts while one runs only marks "again"; when the running
// one ends and the view is still there, one more runs. A burst of events
// costs at most one extra load.
export function singleFlight(load, alive) {
  let running = false;
  let again = false;
  const go = async () => {
    if (running) {
      again = true;
      return;
    }
    running = true;
    try {
      do {
        again = false;
        await load();
      } while (again && alive());
    } finally {
      running = false;
    }
  };
  return go;
}

const ACTIVE = new Set(["queued", "verifying", "uploading", "waiting"]);

export function jobActions(app, job, onError) {
  const small = (label, call) => {
    const b = button(label, "small", call, onError);
    b.setAttribute("aria-label", `${label}: ${job.name}`);
    return b;
  };
  const b = app.bridge;
  if (ACTIVE.has(job.state)) return [small("Pauzeren", () => b.pauseJob(job.id))];
  if (job.state === "paused") return [small("Hervatten", () => b.resumeJob(job.id))];
  if (job.state === "failed") {
    const code = job.error?.code ?? "";
    // The user chooses to send what the file holds now.
    if (code === "source_changed") return [small("Opnieuw uploaden", () => b.restartJob(job.id))];
    if (code === "source_missing") return [];
    return [small("Opnieuw proberen", () => b.resumeJob(job.id))];
  }
  return [];
}

export function addSummary(r) {
  const parts = [];
  const added = Number(r?.added) || 0;
  const restarted = Number(r?.restarted) || 0;
  const skipped = Array.isArray(r?.skipped) ? r.skipped : [];
  if (added > 0) parts.push(`${plural(added, "bestand", "bestanden")} toegevoegd.`);
  if (restarted > 0) parts.push(`${plural(restarted, "onderbroken upload", "onderbroken uploads")} opnieuw begonnen.`);
  if (skipped.length > 0) {
    parts.push(`Niet toegevoegd: ${skipped.map((s) => `${s.name || "(zonder naam)"} (${rejectLabel(s.reason)})`).join(", ")}.`);
  }
  if (parts.length === 0) parts.push("Er is niets toegevoegd.");
  return { kind: skipped.length > 0 || (added === 0 && restarted === 0) ? "warn" : "ok", text: parts.join(" ") };
}

// A finished file's status with its check mark.
export function doneMark(text) {
  return el("span", { class: "done-mark" }, icon("check"), text);
}

// Confirmed bytes of each job as the page saw them arrive, for its speed:
// the bytes confirmed over the last ten seconds.
const seen = new Map();  // job id → [{ at, sent }]
const WINDOW_MS = 10000;

export function jobRate(j, now = Date.now()) {
  let samples = seen.get(j.id);
  if (!samples || j.state !== "uploading") {
    samples = [];
    seen.set(j.id, samples);
    if (j.state !== "uploading") return 0;
  }
  const last = samples[samples.length - 1];
  if (!last || last.sent !== j.sentBytes) samples.push({ at: now, sent: j.sentBytes });
  while (samples.length > 2 && now - samples[1].at > WINDOW_MS) samples.shift();
  const first = samples[0];
  const dt = (now - first.at) / 1000;
  return dt >= 1 && j.sentBytes > first.sent ? (j.sentBytes - first.sent) / dt : 0;
}

// States in which a job moves only with the service: while it cannot be
// reached they wait for the connection, whatever the job last said.
const NEEDS_SERVICE = new Set(["queued", "verifying", "uploading", "finishing"]);

// A row that follows one job. `update` changes the numbers in place and
// rebuilds the buttons only when the job's state or error code changed, so
// a button under the keyboard keeps its focus while the progress moves.
export function jobRow(app, job, { onError, extra = () => [], problemOnFail = true, tag = "li", owner = null } = {}) {
  const detail = el("span", { class: "muted job-progress" });
  const bar = progress(`Voortgang van ${job.name}`, 0, 1);
  const status = el("span", { class: "job-status" });
  const actions = el("div", { class: "row-actions" });
  const row = el(tag, { class: "file-row", "data-job": job.id },
    el("div", { class: "row-head" }, el("span", { class: "job-name" }, job.name), owner ? el("span", { class: "muted job-owner" }, owner) : null),
    bar,
    el("div", { class: "row-foot" }, el("div", { class: "job-text" }, status, detail), actions));
  let shape = null;
  const update = (j) => {
    const offline = app.status?.online === false && NEEDS_SERVICE.has(j.state);
    const rate = offline ? 0 : jobRate(j);
    fill(detail, progressText(offline ? { ...j, state: "waiting" } : j, rate));
    setProgress(bar, j.sentBytes, j.size);
    fill(status, offline ? waitLabel("offline") : j.state === "done" ? doneMark(jobLabel(j)) : jobLabel(j));
    if (problemOnFail) row.classList.toggle("problem", j.state === "failed");
    const s = `${j.state}/${j.error?.code ?? ""}`;
    if (s !== shape) {
      shape = s;
      const had = actions.contains(document.activeElement);
      fill(actions, jobActions(app, j, onError), extra(j));
      if (had) (actions.querySelector("button") ?? row).focus?.();
    }
  };
  update(job);
  return { row, update };
}
