// The recipient's page: proves the address with a one-time code, fetches the
// sealed manifest and every sealed chunk, and opens them here with WebCrypto.
// The box key comes from the address's fragment and never leaves this page:
// no request carries it, and the service sends no referrer policy but
// "no-referrer".
"use strict";

const CHUNK = 4194304;            // plaintext bytes per chunk
const TAG = 16;                   // GCM tag bytes
const MAX_MANIFEST = 1048576;     // sealed manifest bound
const MAX_SIZE = 9007199254740991;
const enc = new TextEncoder();

const TEXT = {
  noKey: "Deze link is niet compleet: de sleutel achter het #-teken ontbreekt of klopt niet. Kopieer de hele link uit de mail en open hem opnieuw.",
  badLink: "Deze link klopt niet. Kopieer de hele link uit de mail en open hem opnieuw.",
  wrongKey: "De sleutel in deze link past niet bij dit pakket. Controleer of je de hele link ongewijzigd hebt gekopieerd.",
  revoked: "Dit pakket is ingetrokken door de afzender. De bestanden zijn niet meer op te halen.",
  expired: "Dit pakket is verlopen. De bestanden zijn niet meer op te halen.",
  notFound: "Dit pakket bestaat niet (meer). Controleer de link of vraag de afzender om een nieuwe.",
  locked: "Er is te vaak een onjuiste code ingevoerd. Dit pakket is daarom een kwartier op slot. Vraag daarna een nieuwe code aan.",
  codeExpired: "Deze code is verlopen. Vraag een nieuwe code aan.",
  codeMissing: "Er is geen geldige code meer. Vraag een nieuwe code aan.",
  codeFormat: "Vul de zes cijfers van de code in.",
  session: "Je toegang is verlopen. Laad de pagina opnieuw en vraag een nieuwe code aan.",
  manifest: "De inhoudslijst van dit pakket is onleesbaar. Vraag de afzender het pakket opnieuw te sturen.",
  damaged: "Dit bestand is beschadigd: een deel ervan klopt niet met wat de afzender heeft verstuurd. Er is niets opgeslagen.",
  network: "De server is niet bereikbaar. Controleer je verbinding en probeer het opnieuw.",
  server: "De server gaf een onverwacht antwoord. Probeer het later opnieuw.",
  unavailable: "De server is even niet beschikbaar. Er is niets opgeslagen; probeer het zo opnieuw.",
  noCrypto: "Deze browser kan de bestanden niet ontsleutelen. Gebruik een recente versie van je browser.",
};

const $ = (id) => document.getElementById(id);

// A failure with the Dutch message the recipient sees.
class Shown extends Error {
  constructor(text) { super(text); this.text = text; }
}

// --- the seal format -------------------------------------------------------

// A lowercase UUID: 36 bytes, "-" at 8, 13, 18 and 23, hex digits elsewhere.
function validID(s) {
  return typeof s === "string" && /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/.test(s);
}

// The box key's text: 43 characters of unpadded base64url, decoded
// strictly (the unused low bits of the last character must be zero), giving
// 32 bytes that are not all zero. Line breaks inside are skipped.
function decodeKey(text) {
  const s = text.replace(/[\r\n]/g, "");
  if (s.length !== 43 || !/^[A-Za-z0-9_-]+$/.test(s)) return null;
  const alpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const out = new Uint8Array(32);
  let acc = 0, bits = 0, n = 0;
  for (const c of s) {
    acc = (acc << 6) | alpha.indexOf(c);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[n++] = (acc >> bits) & 0xff;
    }
  }
  if (n !== 32 || (acc & ((1 << bits) - 1)) !== 0) return null;
  if (out.every((b) => b === 0)) return null;
  return out;
}

function concat(...parts) {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) { out.set(p, at); at += p.length; }
  return out;
}

// A 64-bit big-endian integer (indexes stay far below 2^53 here).
function be64(v) {
  const b = new Uint8Array(8);
  new DataView(b.buffer).setBigUint64(0, BigInt(v));
  return b;
}

// HKDF-SHA-256 with a salt of 32 zero bytes and 32 bytes out, as an AES-GCM key.
async function derive(boxKey, info) {
  const base = await crypto.subtle.importKey("raw", boxKey, "HKDF", false, ["deriveKey"]);
  return crypto.subtle.deriveKey({ name: "HKDF", hash: "SHA-256", salt: new Uint8Array(32), info: enc.encode(info) },
    base, { name: "AES-GCM", length: 256 }, false, ["decrypt"]);
}

const chunkCount = (size) => (size === 0 ? 1 : Math.ceil(size / CHUNK));
const plainLength = (size, i) => Math.min(size, (i + 1) * CHUNK) - i * CHUNK;

// Nonce: 4 zero bytes and the index. Additional data (60 bytes):
// "zelvo/v1/chunk", 0x00, the file id, the index, 0x01 for the last chunk.
const chunkNonce = (i) => concat(new Uint8Array(4), be64(i));
const chunkAAD = (fileId, i, last) =>
  concat(enc.encode("zelvo/v1/chunk"), new Uint8Array([0]), enc.encode(fileId), be64(i), new Uint8Array([last ? 1 : 0]));
// "zelvo/v1/manifest", 0x00, the box id (54 bytes).
const manifestAAD = (boxId) => concat(enc.encode("zelvo/v1/manifest"), new Uint8Array([0]), enc.encode(boxId));

// Member names match without regard to letter case, an exact match first.
function member(obj, name) {
  if (Object.prototype.hasOwnProperty.call(obj, name)) return obj[name];
  const k = Object.keys(obj).find((x) => x.toLowerCase() === name.toLowerCase());
  return k === undefined ? undefined : obj[k];
}
const text = (v) => (v === undefined || v === null ? "" : v);

// Opens the sealed manifest and checks it as the sender does before sealing.
async function openManifest(boxKey, boxId, sealed) {
  if (sealed.length > MAX_MANIFEST) throw new Shown(TEXT.manifest);
  if (sealed.length <= 28) throw new Shown(TEXT.wrongKey);
  if (sealed[0] !== 0x01) throw new Shown(TEXT.manifest);
  const key = await derive(boxKey, "zelvo/v1/manifest");
  let plain;
  try {
    plain = await crypto.subtle.decrypt({ name: "AES-GCM", iv: sealed.subarray(1, 13), additionalData: manifestAAD(boxId), tagLength: 128 },
      key, sealed.subarray(13));
  } catch {
    throw new Shown(TEXT.wrongKey);
  }
  let doc;
  try { doc = JSON.parse(new TextDecoder("utf-8").decode(plain)); } catch { throw new Shown(TEXT.manifest); }
  if (doc === null || typeof doc !== "object" || Array.isArray(doc)) throw new Shown(TEXT.manifest);
  if (member(doc, "v") !== 1) throw new Shown(TEXT.manifest);
  const message = text(member(doc, "message")), description = text(member(doc, "description"));
  if (typeof message !== "string" || typeof description !== "string" || [...message].length > 10000) throw new Shown(TEXT.manifest);
  const list = text(member(doc, "files")) || [];
  if (!Array.isArray(list)) throw new Shown(TEXT.manifest);
  const seen = new Set();
  const files = list.map((f) => {
    if (f === null || typeof f !== "object") throw new Shown(TEXT.manifest);
    const id = member(f, "id"), size = member(f, "size"), chunks = member(f, "chunks"), source = member(f, "source");
    const name = text(member(f, "name"));
    if (!validID(id) || seen.has(id)) throw new Shown(TEXT.manifest);
    if (!Number.isSafeInteger(size) || size < 0 || size > MAX_SIZE) throw new Shown(TEXT.manifest);
    if (chunks !== chunkCount(size) || (source !== "local" && source !== "sharepoint")) throw new Shown(TEXT.manifest);
    if (typeof name !== "string") throw new Shown(TEXT.manifest);
    seen.add(id);
    return { id, name, size, chunks };
  });
  return { description, message, files };
}

// --- talking to the service ------------------------------------------------

const state = { boxId: "", boxKey: null, token: "", busy: false };

const refusals = {
  revoked: TEXT.revoked, expired: TEXT.expired, not_found: TEXT.notFound, locked: TEXT.locked,
  code_expired: TEXT.codeExpired, code_missing: TEXT.codeMissing, unauthorized: TEXT.session,
};

// A request to the service. Only the box id travels, in the path; the
// fragment is never part of what the page fetches.
async function call(method, path, body) {
  const headers = {};
  if (state.token) headers.Authorization = "Bearer " + state.token;
  if (body !== undefined) headers["Content-Type"] = "application/json";
  let res;
  try {
    res = await fetch(`/api/v1/recipient/${state.boxId}${path}`, {
      method, headers, body: body === undefined ? undefined : JSON.stringify(body),
      cache: "no-store", credentials: "omit", referrerPolicy: "no-referrer", redirect: "error",
    });
  } catch {
    throw new Shown(TEXT.network);
  }
  return res;
}

async function refusal(res) {
  let doc = {};
  try { doc = await res.json(); } catch { /* no body */ }
  return { code: doc && typeof doc.error === "string" ? doc.error : "", doc };
}

async function failFrom(res) {
  const { code } = await refusal(res);
  if (refusals[code]) return new Shown(refusals[code]);
  return new Shown(res.status >= 500 || res.status === 429 ? TEXT.unavailable : TEXT.server);
}

// --- the screens -----------------------------------------------------------

function show(id) {
  for (const s of ["s-start", "s-code", "s-files", "s-error"]) $(s).hidden = s !== id;
}

function fatal(message) {
  $("status").textContent = "";
  $("error-text").textContent = message;
  show("s-error");
  $("h-error").focus?.();
}

function status(message) { $("status").textContent = message; }

// Sizes and dates as the sender's program writes them: binary multiples
// named kB, MB, GB and TB, one decimal with a comma below 100, whole
// numbers from 100 on, "byte" for one and "bytes" for other counts below
// 1024; dates as "16 jan 2027, 23:59" in the reader's local time.
function formatSize(n) {
  if (typeof n !== "number" || !Number.isFinite(n) || n < 0) return "";
  if (n < 1024) return Math.round(n) === 1 ? "1 byte" : `${Math.round(n)} bytes`;
  const units = ["kB", "MB", "GB", "TB"];
  let v = n / 1024, u = 0;
  while (v >= 1024 && u < units.length - 1) { v /= 1024; u++; }
  return `${v >= 100 ? String(Math.round(v)) : v.toFixed(1).replace(".", ",")} ${units[u]}`;
}

const MONTHS = ["jan", "feb", "mrt", "apr", "mei", "jun", "jul", "aug", "sep", "okt", "nov", "dec"];

function formatDate(text) {
  const d = new Date(text);
  if (typeof text !== "string" || Number.isNaN(d.getTime())) return "";
  const two = (x) => String(x).padStart(2, "0");
  return `${d.getDate()} ${MONTHS[d.getMonth()]} ${d.getFullYear()}, ${two(d.getHours())}:${two(d.getMinutes())}`;
}

async function askCode() {
  $("ask").disabled = true;
  $("again").disabled = true;
  status("Code wordt verstuurd…");
  try {
    const res = await call("POST", "/code");
    if (!res.ok) throw await failFrom(res);
    const doc = await res.json();
    $("sent").textContent = `We hebben een code gestuurd naar ${doc.sentTo}. De code is tien minuten geldig en werkt één keer.`;
    $("code-msg").textContent = "";
    $("code").value = "";
    status("");
    show("s-code");
    $("code").focus();
  } catch (e) {
    fatal(e instanceof Shown ? e.text : TEXT.server);
  } finally {
    $("ask").disabled = false;
    $("again").disabled = false;
  }
}

async function verify(ev) {
  ev.preventDefault();
  const code = $("code").value.trim();
  if (!/^[0-9]{6}$/.test(code)) {
    $("code-msg").textContent = TEXT.codeFormat;
    return;
  }
  $("verify").disabled = true;
  $("code-msg").textContent = "";
  try {
    const res = await call("POST", "/session", { code });
    if (res.status === 403) {
      const { code: reason, doc } = await refusal(res);
      if (reason === "code_invalid") {
        const left = Number(doc.attemptsLeft) || 0;
        $("code-msg").textContent = `Deze code klopt niet. Je kunt het nog ${left} keer proberen.`;
        $("code").select();
        return;
      }
      $("code-msg").textContent = refusals[reason] || TEXT.server;
      return;
    }
    if (!res.ok) throw await failFrom(res);
    state.token = (await res.json()).token;
    await openBox();
  } catch (e) {
    fatal(e instanceof Shown ? e.text : TEXT.server);
  } finally {
    $("verify").disabled = false;
  }
}

async function openBox() {
  status("De inhoudslijst wordt geopend…");
  const res = await call("GET", "/manifest");
  if (!res.ok) throw await failFrom(res);
  const sealed = new Uint8Array(await res.arrayBuffer());
  const m = await openManifest(state.boxKey, state.boxId, sealed);
  $("description").textContent = m.description;
  $("description").hidden = !m.description;
  $("message").textContent = m.message;
  $("message").hidden = !m.message;
  const rows = m.files.map(fileRow);
  $("files").replaceChildren(...rows.map((r) => r.li));
  $("all").onclick = () => downloadAll(rows);
  $("all").hidden = rows.length < 2;
  status(m.files.length === 1 ? "Er staat 1 bestand voor je klaar." : `Er staan ${m.files.length} bestanden voor je klaar.`);
  show("s-files");
}

// Every file in turn, each fetched, opened and checked as on its own and
// saved before the next begins: no archive, so each arrives under its own
// name and a damaged one stops nothing but itself.
async function downloadAll(rows) {
  const all = $("all");
  if (all.disabled) return;
  all.disabled = true;
  let saved = 0;
  try {
    for (const [i, r] of rows.entries()) {
      $("all-state").textContent = `Bestand ${i + 1} van ${rows.length}…`;
      if (await r.run()) saved++;
    }
  } finally {
    all.disabled = false;
  }
  const failed = rows.length - saved;
  $("all-state").textContent = failed === 0
    ? (rows.length === 1 ? "Het bestand is opgeslagen." : `Alle ${rows.length} bestanden zijn opgeslagen.`)
    : `${saved} van ${rows.length} bestanden opgeslagen. ${failed === 1 ? "Eén bestand is" : `${failed} bestanden zijn`} niet opgeslagen; zie hieronder.`;
}

function fileRow(f) {
  const li = document.createElement("li");
  const name = document.createElement("p");
  name.className = "name";
  name.textContent = f.name;
  const size = document.createElement("p");
  size.className = "size";
  size.textContent = formatSize(f.size);
  const actions = document.createElement("div");
  actions.className = "actions";
  const get = document.createElement("button");
  get.type = "button";
  get.textContent = "Downloaden";
  get.setAttribute("aria-label", `${f.name} downloaden`);
  actions.append(get);
  const st = document.createElement("p");
  st.className = "state";
  st.setAttribute("role", "status");
  li.append(name, size, actions, st);
  const run = () => download(f, li, get, st);
  get.addEventListener("click", run);
  return { li, run };
}

// Fetches and opens the file's chunks one by one. Each opened chunk becomes
// a Blob of its own and its buffer is let go, so the page never holds the
// whole file: the browser keeps large blobs in its own storage (Chromium
// moves them to disk when memory runs short). Only when every chunk opened
// and every length fits is the file offered, under its own name; on any
// failure the opened parts are dropped and nothing is offered. A browser
// without a blob store of its own keeps the parts in memory.
async function download(f, li, button, st) {
  if (li.dataset.busy) return false;
  li.dataset.busy = "1";
  button.disabled = true;
  li.querySelector("a.save")?.remove();
  st.className = "state";
  st.textContent = "Ontsleutelen…";
  const bar = document.createElement("progress");
  bar.max = f.chunks;
  bar.value = 0;
  bar.setAttribute("aria-label", `Voortgang van ${f.name}`);
  li.append(bar);
  let parts = [];
  try {
    const key = await derive(state.boxKey, "zelvo/v1/file/" + f.id);
    for (let i = 0; i < f.chunks; i++) {
      const res = await call("GET", `/files/${f.id}/chunks/${i}`);
      if (!res.ok) throw await failFrom(res);
      const sealed = new Uint8Array(await res.arrayBuffer());
      const want = plainLength(f.size, i);
      if (sealed.length !== want + TAG) throw new Shown(TEXT.damaged);
      let plain;
      try {
        plain = await crypto.subtle.decrypt({ name: "AES-GCM", iv: chunkNonce(i), additionalData: chunkAAD(f.id, i, i === f.chunks - 1), tagLength: 128 },
          key, sealed);
      } catch {
        throw new Shown(TEXT.damaged);
      }
      if (plain.byteLength !== want) throw new Shown(TEXT.damaged);
      parts.push(new Blob([plain]));
      bar.value = i + 1;
    }
    const blob = new Blob(parts, { type: "application/octet-stream" });
    parts = [];
    if (blob.size !== f.size) throw new Shown(TEXT.damaged);
    // Saved at once; afterwards the row has one action: saving the same,
    // already checked file again, without fetching it anew.
    const a = document.createElement("a");
    a.className = "save quiet";
    a.href = URL.createObjectURL(blob);
    a.download = f.name;
    a.textContent = "Opnieuw opslaan";
    a.setAttribute("aria-label", `${f.name} opnieuw opslaan`);
    button.replaceWith(a);
    st.className = "state done";
    st.textContent = "Opgeslagen: het bestand klopt.";
    a.click();
    return true;
  } catch (e) {
    parts = [];
    st.className = "state problem";
    st.textContent = e instanceof Shown ? e.text : TEXT.server;
    return false;
  } finally {
    bar.remove();
    button.disabled = false;
    delete li.dataset.busy;
  }
}

// Who sent the box, how much it holds and until when, at the top; a box
// that was revoked or has expired says so here, before a code is asked for.
async function about() {
  const res = await call("GET", "/info");
  if (!res.ok) throw await failFrom(res);
  const doc = await res.json();
  const count = Number(doc.fileCount) || 0;
  $("about-sender").textContent = String(doc.sender ?? "");
  $("about-size").textContent = `${count === 1 ? "1 bestand" : `${count} bestanden`}, ${formatSize(Number(doc.totalBytes) || 0)}`;
  $("about-expires").textContent = formatDate(doc.expiresAt);
  $("about").hidden = false;
}

async function start() {
  const m = /^\/d\/([^/]+)$/.exec(location.pathname);
  if (!m || !validID(m[1])) return fatal(TEXT.badLink);
  state.boxId = m[1];
  if (!window.crypto?.subtle) return fatal(TEXT.noCrypto);
  const frag = new URLSearchParams(location.hash.slice(1));
  const key = frag.get("k");
  state.boxKey = key ? decodeKey(key) : null;
  if (!state.boxKey) return fatal(TEXT.noKey);
  try {
    await about();
  } catch (e) {
    return fatal(e instanceof Shown ? e.text : TEXT.server);
  }
  $("ask").addEventListener("click", askCode);
  $("again").addEventListener("click", askCode);
  $("code-form").addEventListener("submit", verify);
  show("s-start");
}

document.addEventListener("DOMContentLoaded", start);
