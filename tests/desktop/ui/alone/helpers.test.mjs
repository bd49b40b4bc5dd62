// The page's helpers and text formatting, run inside the page in headless
// chromium: tables of inputs and the texts the user must see.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import { serve, launch, open, answers, until } from "./harness.mjs";

let srv, browser, pg;
before(async () => {
  srv = await serve();
  browser = await launch();
  pg = await open(browser, srv.origin, { answers: answers() }, "main h1");
});
after(async () => { await browser?.close(); await srv?.close(); });

const inPage = (fn, arg) => pg.page.evaluate(fn, arg);

test("formatBytes, percent and plural", async () => {
  const bytes = [
    [0, "0 bytes"], [1, "1 byte"], [2, "2 bytes"], [1023, "1023 bytes"], [1023.6, "1024 bytes"], [1024, "1,0 kB"], [1536, "1,5 kB"],
    [102400, "100 kB"], [1048575, "1024 kB"], [1048576, "1,0 MB"], [5 * 1024 ** 3, "5,0 GB"],
    [3 * 1024 ** 4, "3,0 TB"], [2048 * 1024 ** 4, "2048 TB"], [-1, ""], [NaN, ""], [Infinity, ""], ["12", ""],
  ];
  const got = await inPage(async (cases) => {
    const f = await import("/js/format.js");
    return cases.map(([n]) => f.formatBytes(n));
  }, bytes);
  assert.deepEqual(got, bytes.map((c) => c[1]));

  const pct = [[5, 0, 0], [5, -3, 0], [150, 100, 100], [999, 1000, 99], [1, 3, 33], [-5, 100, 0], [100, 100, 100]];
  assert.deepEqual(await inPage(async (cases) => {
    const f = await import("/js/format.js");
    return cases.map(([s, t]) => f.percent(s, t));
  }, pct), pct.map((c) => c[2]));

  assert.deepEqual(await inPage(async () => {
    const f = await import("/js/format.js");
    return [f.plural(0, "bestand", "bestanden"), f.plural(1, "bestand", "bestanden"), f.plural(2, "bestand", "bestanden")];
  }), ["0 bestanden", "1 bestand", "2 bestanden"]);
});

// One table of sizes and dates for the window, the terminal program and the
// recipient's page: each reads the same cases and must write the same text.
// Its progress and state words are the window's and the terminal's.
test("the product's table of sizes, dates, progress and states", async () => {
  const cases = JSON.parse(fs.readFileSync(new URL("../../../support/formats.json", import.meta.url), "utf8"));
  assert.equal(cases.timeZone, "Europe/Amsterdam", "the page runs in the table's zone");
  const got = await inPage(async (c) => {
    const f = await import("/js/format.js");
    const job = ([state, wait, sentBytes, size, message]) => ({ state, wait, sentBytes, size, error: message ? { code: "upload", message } : null });
    return {
      sizes: c.sizes.map(([n]) => f.formatBytes(n)),
      dates: c.dates.map(([t]) => f.formatDate(t)),
      progress: c.progress.map(([[state, sent, size, rate]]) => f.progressText(job([state, "", sent, size]), rate)),
      jobStates: c.jobStates.map(([j]) => f.jobLabel(job(j))),
      boxStates: c.boxStates.map(([s]) => f.STATUS_LABEL[s]),
      fileStates: c.fileStates.map(([[state, source]]) => f.fileStateText({ state, source })),
      statusNotes: c.statusNotes.map(([[online, graph]]) => f.statusNotes({ online, graph })),
    };
  }, cases);
  for (const key of ["sizes", "dates", "progress", "jobStates", "boxStates", "fileStates", "statusNotes"]) {
    assert.ok(cases[key].length > 0, key);
    assert.deepEqual(got[key], cases[key].map((c) => c[1]), key);
  }
});

test("dates: Dutch medium date with short time, and date input values", async () => {
  const [d, bad, empty, value] = await inPage(async () => {
    const f = await import("/js/format.js");
    return [f.formatDate("2026-12-31T13:05:00Z"), f.formatDate("gisteren"), f.formatDate(""), f.dateValue(new Date(2026, 0, 5, 23, 59))];
  });
  // Amsterdam is an hour ahead of UTC in winter.
  assert.match(d, /^31 dec\.? 2026/);
  assert.match(d, /14:05$/);
  assert.equal(bad, "");
  assert.equal(empty, "");
  assert.equal(value, "2026-01-05");
});

test("labels of states, waits, refusals and totals", async () => {
  const got = await inPage(async () => {
    const f = await import("/js/format.js");
    const j = (state, extra = {}) => f.jobLabel({ state, sentBytes: 250, size: 1000, wait: "", error: null, ...extra });
    return {
      status: ["open", "shared", "expired", "revoked"].map((s) => f.STATUS_LABEL[s]),
      reject: ["folder", "not_found", "no_access", "too_large", "unreadable", "unavailable", "duplicate", "weird"].map(f.rejectLabel),
      jobs: [j("queued"), j("verifying"), j("uploading"), j("finishing"), j("done"), j("paused"),
        j("waiting", { wait: "offline" }), j("waiting", { wait: "signin" }), j("waiting", { wait: "graph" }),
        j("waiting", { wait: "files" }), j("waiting", { wait: "later" }),
        j("failed", { error: { code: "x", message: "Het bestand is gewijzigd.", retryable: false } }), j("failed")],
      totals: [
        f.totalsLabel({ active: 2, waiting: 0, paused: 0, failed: 1, sentBytes: 40, totalBytes: 100 }),
        f.totalsLabel({ active: 1, waiting: 3, paused: 2, failed: 0, sentBytes: 0, totalBytes: 0 }),
        f.totalsLabel({ active: 0, waiting: 0, paused: 0, failed: 0, sentBytes: 5, totalBytes: 9 }),
        f.totalsLabel({ active: 0, waiting: 0, paused: 1, failed: 0, sentBytes: 5, totalBytes: 9 }),
      ],
    };
  });
  assert.deepEqual(got.status, ["Open", "Gedeeld", "Verlopen", "Ingetrokken"]);
  assert.deepEqual(got.reject, ["een map kan niet in een pakket", "bestaat niet (meer)", "je hebt geen toegang", "te groot",
    "kan niet worden gelezen", "Microsoft 365 gaf geen antwoord", "staat al in het pakket", "kan niet worden toegevoegd"]);
  assert.deepEqual(got.jobs, ["In de wachtrij", "Controleren of het bestand ongewijzigd is…", "Uploaden: 25%", "Afronden…", "Klaar",
    "Gepauzeerd op 25%", "Wacht op verbinding", "Wacht tot je opnieuw inlogt", "Wacht tot je je opnieuw aanmeldt bij Microsoft 365",
    "Wacht op toestemming voor SharePoint", "Wacht", "Het bestand is gewijzigd.", "Mislukt"]);
  assert.deepEqual(got.totals, ["2 uploads bezig (40%) · 1 vraagt aandacht", "1 upload bezig (0%) · 3 wacht · 2 gepauzeerd", "", "1 gepauzeerd"]);
});

test("el, append and fill put text in as text, never as markup", async () => {
  const got = await inPage(async () => {
    const { el, append, fill } = await import("/js/dom.js");
    const evil = "<img src=x onerror=alert(1)><b>vet</b>";
    const e = el("p", { class: "a b", "data-x": "<q>", title: evil }, evil, null, undefined, false, el("span", {}, "x"), ["in", "list"]);
    const before = e.childNodes.length;
    append(e, "meer", null);
    const f = el("div", {}, "weg");
    fill(f, "nieuw", el("i", {}, evil));
    return {
      html: e.innerHTML, text: e.textContent, cls: e.getAttribute("class"), dx: e.getAttribute("data-x"),
      title: e.getAttribute("title"), before, after: e.childNodes.length,
      imgs: document.querySelectorAll("img[src=x]").length, fText: f.textContent, fKids: f.childNodes.length, fElems: f.querySelectorAll("b").length,
    };
  });
  assert.equal(got.imgs, 0);
  assert.equal(got.text, "<img src=x onerror=alert(1)><b>vet</b>xinlistmeer");
  assert.match(got.html, /^&lt;img src=x onerror=alert\(1\)&gt;&lt;b&gt;vet&lt;\/b&gt;<span>x<\/span>inlistmeer$/);
  assert.equal(got.cls, "a b");
  assert.equal(got.dx, "<q>");
  assert.equal(got.title, "<img src=x onerror=alert(1)><b>vet</b>");
  assert.equal(got.before, 4);
  assert.equal(got.after, 5);
  assert.equal(got.fText, "nieuw<img src=x onerror=alert(1)><b>vet</b>");
  assert.equal(got.fKids, 2);
  assert.equal(got.fElems, 0);
});

test("byId, errorMessage, codeOf and the error notice", async () => {
  const got = await inPage(async () => {
    const { byId, errorMessage, codeOf, UserError, createErrorNotice } = await import("/js/dom.js");
    const { CoreError } = await import("/js/bridge.js");
    let missing;
    try { byId("bestaat-niet"); } catch (e) { missing = e.message; }
    const ce = new CoreError("region_required", "Kies eerst een regio.", false);
    const other = new TypeError("geheim: /home/anna/verslag.pdf");
    let opened = 0;
    const n1 = createErrorNotice(ce, async () => { opened++; throw new CoreError("internal", "De browser kon niet worden geopend.", false); });
    document.body.append(n1);
    n1.querySelector("button").click();
    await new Promise((r) => setTimeout(r, 0));
    await new Promise((r) => setTimeout(r, 0));
    const n2 = createErrorNotice(new CoreError("not_found", "Dit pakket bestaat niet meer.", false), () => {});
    const out = {
      missing, ce: errorMessage(ce), ue: errorMessage(new UserError("Vul een e-mailadres in.")), other: errorMessage(other),
      str: errorMessage("kaal"), nul: errorMessage(null), codes: [codeOf(ce), codeOf(other), codeOf(new UserError("x"))],
      n1: n1.textContent, n1role: n1.getAttribute("role"), n1cls: n1.className, opened,
      n2: n2.textContent, n2buttons: n2.querySelectorAll("button").length,
    };
    n1.remove();
    return out;
  });
  assert.equal(got.missing, "element ontbreekt: bestaat-niet");
  assert.equal(got.ce, "Kies eerst een regio.");
  assert.equal(got.ue, "Vul een e-mailadres in.");
  for (const m of [got.other, got.str, got.nul]) assert.equal(m, "Er ging iets mis. Probeer het opnieuw.");
  assert.deepEqual(got.codes, ["region_required", "", ""]);
  assert.equal(got.n1role, "alert");
  assert.equal(got.n1cls, "notice notice-error");
  assert.equal(got.opened, 1);
  assert.equal(got.n1, "Kies eerst een regio.Portaal openenDe browser kon niet worden geopend.");
  assert.equal(got.n2, "Dit pakket bestaat niet meer.");
  assert.equal(got.n2buttons, 0);
});

test("button: one action at a time, errors to the handler", async () => {
  const got = await inPage(async () => {
    const { button } = await import("/js/dom.js");
    const tick = () => new Promise((r) => setTimeout(r, 0));
    let runs = 0, release;
    const errors = [];
    const b = button("Doe", "primary", () => { runs++; return new Promise((r) => { release = r; }); }, (e) => errors.push(e.message));
    document.body.append(b);
    b.click(); b.click(); b.click();
    const whilePending = [runs, b.disabled, b.type, b.className];
    release();
    await tick(); await tick();
    const afterSettle = b.disabled;
    b.click();
    release();
    await tick(); await tick();
    const thrower = button("Gooi", "", () => { throw new Error("stuk"); }, (e) => errors.push(e.message));
    thrower.click();
    const rejecter = button("Weiger", "", async () => { throw new Error("geweigerd"); }, (e) => errors.push(e.message));
    rejecter.click();
    await tick(); await tick();
    const off = button("Uit", "", () => { runs += 100; }, () => {});
    off.disabled = true;
    off.click();
    b.remove();
    return { whilePending, afterSettle, runs, errors, rejecterEnabled: !rejecter.disabled };
  });
  assert.deepEqual(got.whilePending, [1, true, "button", "primary"]);
  assert.equal(got.afterSettle, false);
  assert.equal(got.runs, 2);
  assert.deepEqual(got.errors, ["stuk", "geweigerd"]);
  assert.equal(got.rejecterEnabled, true);
});

test("notices, progress and run", async () => {
  const got = await inPage(async () => {
    const { notice, progress, setProgress, run } = await import("/js/dom.js");
    const kinds = ["info", "ok", "warn", "error"].map((k) => { const n = notice(k, "x"); return [n.className, n.getAttribute("role")]; });
    const p = progress("Alle uploads: 0%", 0, 0);
    const a = [p.max, p.value, p.getAttribute("aria-label")];
    setProgress(p, 50, 200); const b = [p.max, p.value];
    setProgress(p, 500, 200); const c = [p.max, p.value];
    setProgress(p, -5, 200); const d = [p.max, p.value];
    setProgress(p, 3, 0); const e = [p.max, p.value];
    const errs = [];
    run(() => { throw new Error("a"); }, (x) => errs.push(x.message));
    run(() => Promise.reject(new Error("b")), (x) => errs.push(x.message));
    run(() => 1, (x) => errs.push("nooit"));
    await new Promise((r) => setTimeout(r, 0));
    return { kinds, a, b, c, d, e, errs };
  });
  assert.deepEqual(got.kinds, [["notice notice-info", null], ["notice notice-ok", null], ["notice notice-warn", null], ["notice notice-error", "alert"]]);
  assert.deepEqual(got.a, [1, 0, "Alle uploads: 0%"]);
  assert.deepEqual(got.b, [200, 50]);
  assert.deepEqual(got.c, [200, 200]);
  assert.deepEqual(got.d, [200, 0]);
  assert.deepEqual(got.e, [1, 1]);
  assert.deepEqual(got.errs, ["a", "b"]);
});

test("dialogs: labelled, focused, closed by Escape; confirm gives true only for its button", async () => {
  const { page } = pg;
  // Escape declines.
  await page.evaluate(async () => {
    const { confirmDialog } = await import("/js/dom.js");
    window.answer = "open";
    confirmDialog("Pakket verwijderen?", "Dit kan niet ongedaan worden gemaakt.", "Verwijderen", true).then((v) => { window.answer = v; });
  });
  const dlg = page.locator("dialog.dialog");
  await dlg.waitFor();
  const info = await page.evaluate(() => {
    const d = document.querySelector("dialog.dialog");
    const h = d.querySelector("h2");
    return { labelled: d.getAttribute("aria-labelledby"), id: h.id, text: h.textContent, focused: document.activeElement.textContent,
      buttons: [...d.querySelectorAll("button")].map((b) => [b.textContent, b.className]), modal: d.matches(":modal") };
  });
  assert.match(info.id, /^dialog-title-\d+$/);
  assert.equal(info.labelled, info.id);
  assert.equal(info.text, "Pakket verwijderen?");
  assert.equal(info.focused, "Annuleren");
  assert.deepEqual(info.buttons, [["Annuleren", "secondary"], ["Verwijderen", "danger"]]);
  assert.equal(info.modal, true);
  await page.keyboard.press("Escape");
  await dlg.waitFor({ state: "detached" });
  assert.equal(await page.evaluate(() => window.answer), false);

  // "Annuleren" declines, the confirm button confirms; ids keep counting.
  const ask = () => page.evaluate(async () => {
    const { confirmDialog } = await import("/js/dom.js");
    window.answer = "open";
    confirmDialog("Zelvo afsluiten?", "Er lopen nog uploads.", "Afsluiten", false).then((v) => { window.answer = v; });
  });
  await ask();
  const firstId = await page.locator("dialog.dialog h2").getAttribute("id");
  await page.getByRole("button", { name: "Annuleren" }).click();
  await dlg.waitFor({ state: "detached" });
  assert.equal(await page.evaluate(() => window.answer), false);
  await ask();
  assert.notEqual(await page.locator("dialog.dialog h2").getAttribute("id"), firstId);
  assert.equal(await page.getByRole("button", { name: "Afsluiten" }).getAttribute("class"), "primary");
  await page.getByRole("button", { name: "Afsluiten" }).click();
  await dlg.waitFor({ state: "detached" });
  assert.equal(await page.evaluate(() => window.answer), true);

  // With an action, a failure shows inside the dialog, which stays open to
  // try again; success closes it with true.
  await page.evaluate(async () => {
    const { confirmDialog } = await import("/js/dom.js");
    const { CoreError } = await import("/js/bridge.js");
    window.answer = "open";
    window.tries = 0;
    confirmDialog("Pakket intrekken?", "Dit kan niet ongedaan worden gemaakt.", "Intrekken", true, async () => {
      if (++window.tries === 1) throw new CoreError("offline", "Geen verbinding met de server.", true);
    }).then((v) => { window.answer = v; });
  });
  await dlg.getByRole("button", { name: "Intrekken" }).click();
  await dlg.locator(".notice-error", { hasText: "Geen verbinding met de server." }).waitFor();
  assert.equal(await page.evaluate(() => window.answer), "open");
  await until(async () => (await page.evaluate(() => document.activeElement.textContent)) === "Intrekken");
  await page.keyboard.press("Enter");
  await dlg.waitFor({ state: "detached" });
  assert.deepEqual(await page.evaluate(() => [window.answer, window.tries]), [true, 2]);
  assert.deepEqual(pg.problems, []);
});

test("progress of one upload: bytes, speed and time left, and the clock of time left", async () => {
  const got = await inPage(async () => {
    const f = await import("/js/format.js");
    const MB = 1 << 20;
    const j = (state, sentBytes, size) => ({ state, sentBytes, size });
    return {
      text: [
        f.progressText(j("uploading", 12 * MB, 60 * MB), 4 * MB),
        f.progressText(j("uploading", 12 * MB, 60 * MB), 0),
        f.progressText(j("paused", 12 * MB, 60 * MB), 4 * MB),
        f.progressText(j("uploading", 60 * MB, 60 * MB), 4 * MB),
        f.progressText(j("done", 60 * MB, 60 * MB), 4 * MB),
        f.progressText(j("queued", 0, 0), 0),
      ],
      clock: [0, 0.2, 12, 59.5, 185, 3723, -1, Infinity].map(f.formatDuration),
    };
  });
  assert.deepEqual(got.text, ["12,0 MB van 60,0 MB · 4,0 MB/s · nog 0:12", "12,0 MB van 60,0 MB", "12,0 MB van 60,0 MB",
    "60,0 MB van 60,0 MB · 4,0 MB/s", "", ""]);
  assert.deepEqual(got.clock, ["0:00", "0:01", "0:12", "1:00", "3:05", "1:02:03", "", ""]);
});
