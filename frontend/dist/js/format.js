// Text formatting for the page: sizes, dates, percentages, plurals and the
// fixed Dutch labels of box states, job states, wait reasons and refused
// items. Pure functions, no page access.

const UNITS = ["kB", "MB", "GB", "TB"];

// One decimal with a Dutch comma below 100, whole numbers from 100 on.
function number(v) {
  return v >= 100 ? String(Math.round(v)) : v.toFixed(1).replace(".", ",");
}

export function formatBytes(n) {
  if (typeof n !== "number" || !Number.isFinite(n) || n < 0) return "";
  if (n < 1024) {
    const whole = Math.round(n);
    return whole === 1 ? "1 byte" : `${whole} bytes`;
  }
  let v = n / 1024;
  let u = 0;
  while (v >= 1024 && u < UNITS.length - 1) {
    v /= 1024;
    u++;
  }
  return `${number(v)} ${UNITS[u]}`;
}

const MONTHS = ["jan", "feb", "mrt", "apr", "mei", "jun", "jul", "aug", "sep", "okt", "nov", "dec"];
const two = (n) => String(n).padStart(2, "0");

// Day, short month, year and time of day in local time ("16 jan 2027,
// 23:59"), built by hand: the terminal program and the recipient's page
// write the same, whatever the locale data of the engine showing it.
export function formatDate(text) {
  if (typeof text !== "string" || text === "") return "";
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return "";
  return `${d.getDate()} ${MONTHS[d.getMonth()]} ${d.getFullYear()}, ${two(d.getHours())}:${two(d.getMinutes())}`;
}

// The word before a box's expiry date: an open or shared box still
// expires, an expired one did; a revoked box's date may have passed
// ("Verliep") or lie ahead, when it is only a date.
export function expiryWord(status, expiresAt, now = Date.now()) {
  if (status === "open" || status === "shared") return "Verloopt";
  if (status === "expired") return "Verliep";
  const t = new Date(expiresAt).getTime();
  return Number.isFinite(t) && t > now ? "Verloopdatum" : "Verliep";
}

export function percent(sent, total) {
  if (!(total > 0)) return 0;
  const p = Math.floor((sent / total) * 100);
  if (!Number.isFinite(p)) return 0;
  return Math.min(100, Math.max(0, p));
}

export function plural(n, one, many) {
  return `${n} ${n === 1 ? one : many}`;
}

export const STATUS_LABEL = Object.freeze({
  open: "Open",
  shared: "Gedeeld",
  expired: "Verlopen",
  revoked: "Ingetrokken",
});

const REJECT = new Map([
  ["folder", "een map kan niet in een pakket"],
  ["not_found", "bestaat niet (meer)"],
  ["no_access", "je hebt geen toegang"],
  ["too_large", "te groot"],
  ["unreadable", "kan niet worden gelezen"],
  ["unavailable", "Microsoft 365 gaf geen antwoord"],
  ["duplicate", "staat al in het pakket"],
]);

export function rejectLabel(reason) {
  return REJECT.get(reason) ?? "kan niet worden toegevoegd";
}

const WAIT = new Map([
  ["offline", "Wacht op verbinding"],
  ["signin", "Wacht tot je opnieuw inlogt"],
  ["graph", "Wacht tot je je opnieuw aanmeldt bij Microsoft 365"],
  ["files", "Wacht op toestemming voor SharePoint"],
]);

export function waitLabel(wait) {
  return WAIT.get(wait) ?? "Wacht";
}

export function jobLabel(job) {
  const n = percent(job.sentBytes, job.size);
  switch (job.state) {
    case "queued": return "In de wachtrij";
    case "verifying": return "Controleren of het bestand ongewijzigd is…";
    case "uploading": return `Uploaden: ${n}%`;
    case "finishing": return "Afronden…";
    case "done": return "Klaar";
    case "paused": return `Gepauzeerd op ${n}%`;
    case "waiting": return waitLabel(job.wait);
    case "failed": return job.error?.message || "Mislukt";
    default: return "";
  }
}

// A file of a box without a job for it on this computer, as its row says.
export function fileStateText(f) {
  if (f.state === "complete") return f.source === "sharepoint" ? "Klaar · uit SharePoint" : "Klaar";
  if (f.state === "unlisted") return "Staat op de server maar niet in de inhoudslijst. Verwijder het om te kunnen delen.";
  return "De upload is niet afgemaakt en loopt niet op deze computer. Voeg het bestand opnieuw toe, of verwijder het.";
}

// What the banner says of the connection and of Microsoft 365: one
// sentence each, none while all is well. The terminal program says the same.
export const OFFLINE_TEXT = "Geen verbinding met de server.";
export const REAUTH_TEXT = "Microsoft 365 vraagt je om je opnieuw aan te melden. Tot die tijd kan Zelvo niet bij de sleutels van je pakketten.";
export function statusNotes(s) {
  return [s?.online ? null : OFFLINE_TEXT, s?.graph === "interaction" ? REAUTH_TEXT : null].filter(Boolean);
}

// Time left as a clock, the way the terminal program shows it: "0:12",
// "3:05", "1:02:03".
export function formatDuration(seconds) {
  if (!Number.isFinite(seconds) || seconds < 0) return "";
  const s = Math.ceil(seconds);
  const two = (n) => String(n).padStart(2, "0");
  if (s >= 3600) return `${Math.floor(s / 3600)}:${two(Math.floor(s / 60) % 60)}:${two(s % 60)}`;
  return `${Math.floor(s / 60)}:${two(s % 60)}`;
}

// The bytes of one upload, and while it moves its speed and the time left:
// "12,0 MB van 60,0 MB · 4,0 MB/s · nog 0:10".
export function progressText(job, bytesPerSecond = 0) {
  if (!job || job.state === "done" || !(job.size > 0)) return "";
  const parts = [`${formatBytes(Math.min(job.sentBytes, job.size))} van ${formatBytes(job.size)}`];
  if (job.state === "uploading" && bytesPerSecond > 0) {
    parts.push(`${formatBytes(bytesPerSecond)}/s`);
    if (job.size > job.sentBytes) parts.push(`nog ${formatDuration((job.size - job.sentBytes) / bytesPerSecond)}`);
  }
  return parts.join(" · ");
}

export function totalsLabel(t) {
  const parts = [];
  if (t.active > 0) parts.push(`${plural(t.active, "upload", "uploads")} bezig (${percent(t.sentBytes, t.totalBytes)}%)`);
  if (t.waiting > 0) parts.push(`${t.waiting} wacht`);
  if (t.paused > 0) parts.push(`${t.paused} gepauzeerd`);
  if (t.failed > 0) parts.push(`${t.failed} vraagt aandacht`);
  return parts.join(" · ");
}

export function dateValue(d) {
  return `${String(d.getFullYear()).padStart(4, "0")}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;
}
