// The box views, the share dialog, the offer flow and the queue view in
// headless chromium over the stand-in runtime: the texts a user meets, the
// calls made (and not made), focus kept through redraws, axe on every view
// at both window sizes in both schemes, and their screenshots.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { serve, launch, open, answers, reply, err, job, until, methods, callsOf, emit, look, underBars, SIGNED_IN } from "./harness.mjs";

let srv, browser;
before(async () => { srv = await serve(); browser = await launch(); });
after(async () => { await browser?.close(); await srv?.close(); });

async function withPage(scenario, ready, fn) {
  const pg = await open(browser, srv.origin, scenario, ready);
  try {
    await fn(pg.page, pg);
    assert.deepEqual(pg.problems, [], "no page error");
  } finally {
    await pg.close();
  }
}


const BOX = { id: "b1", status: "open", recipientEmail: "bob@voorbeeld.nl", expiresAt: "2027-01-14T22:59:00Z", createdAt: "2026-12-31T09:00:00Z", sharedAt: null, fileCount: 2, totalBytes: 3 << 20, manifestVersion: 2, key: "present" };
const SHARED = { ...BOX, id: "b2", status: "shared", recipientEmail: "carla@voorbeeld.nl", sharedAt: "2026-12-31T09:30:00Z" };
const detail = (over = {}) => ({ ...BOX, description: "Jaarstukken 2026", readyToShare: false, files: [
  { fileId: "j1", name: "verslag.pdf", size: 2 << 20, source: "local", modified: null, state: "uploading", jobId: "j1" },
  { fileId: "f2", name: "bijlage.xlsx", size: 1 << 20, source: "local", modified: null, state: "complete", jobId: "" },
  { fileId: "f3", name: "", size: 1, source: "local", modified: null, state: "unlisted", jobId: "" },
], ...over });

test("expiryFrom, addSummary and jobActions", async () => {
  await withPage({ answers: answers() }, "main h1", async (page) => {
    const got = await page.evaluate(async () => {
      const { expiryFrom } = await import("/js/views/newbox.js");
      const { addSummary, jobActions } = await import("/js/views/common.js");
      const now = new Date(2026, 11, 31, 10, 0, 0);
      const at = (text, max, n = now) => { try { return expiryFrom(text, max, n).getTime(); } catch (e) { return e.message; } };
      const expiry = [
        at("", 30), at("31-12-2026", 30), at("2026-12-31", 0), at("2026-12-31", 30, new Date(2026, 11, 31, 23, 59, 30)),
        at("2026-12-30", 0), at("2026-02-30", 0), at("2027-01-10", 3), at("2027-01-02", 3), at("2027-06-01", 0),
      ];
      const want = [
        "Kies een verloopdatum.", "Kies een verloopdatum.", new Date(2026, 11, 31, 23, 59).getTime(), "De verloopdatum moet in de toekomst liggen.",
        "De verloopdatum moet in de toekomst liggen.", "De verloopdatum moet in de toekomst liggen.", now.getTime() + 3 * 86400e3 - 60e3,
        new Date(2027, 0, 2, 23, 59).getTime(), new Date(2027, 5, 1, 23, 59).getTime(),
      ];
      const sums = [
        { added: 1, restarted: 0, skipped: [] }, { added: 3, restarted: 2, skipped: [] }, { added: 0, restarted: 0, skipped: [] },
        { added: 1, restarted: 0, skipped: [{ name: "map", reason: "folder" }, { name: "", reason: "duplicate" }] },
        { added: 0, restarted: 1, skipped: [] },
      ].map(addSummary);
      const app = { bridge: {} };
      const states = [["queued"], ["verifying"], ["uploading"], ["waiting"], ["paused"], ["failed", "source_changed"], ["failed", "source_missing"], ["failed", "offline"], ["finishing"], ["done"]];
      const actions = states.map(([state, code]) => jobActions(app, { id: "j", name: "a.pdf", state, error: code ? { code } : null }, () => {})
        .map((b) => `${b.textContent}|${b.getAttribute("aria-label")}`));
      return { expiry, want, sums, actions };
    });
    assert.deepEqual(got.expiry, got.want);
    assert.deepEqual(got.sums, [
      { kind: "ok", text: "1 bestand toegevoegd." },
      { kind: "ok", text: "3 bestanden toegevoegd. 2 onderbroken uploads opnieuw begonnen." },
      { kind: "warn", text: "Er is niets toegevoegd." },
      { kind: "warn", text: "1 bestand toegevoegd. Niet toegevoegd: map (een map kan niet in een pakket), (zonder naam) (staat al in het pakket)." },
      { kind: "ok", text: "1 onderbroken upload opnieuw begonnen." },
    ]);
    const p = ["Pauzeren|Pauzeren: a.pdf"];
    assert.deepEqual(got.actions, [p, p, p, p, ["Hervatten|Hervatten: a.pdf"], ["Opnieuw uploaden|Opnieuw uploaden: a.pdf"], [], ["Opnieuw proberen|Opnieuw proberen: a.pdf"], [], []]);
  });
});

test("overview: cards in the service's order, key clean-up once with its warnings", async () => {
  const boxes = [BOX, SHARED, { ...BOX, id: "b3", status: "expired", recipientEmail: "dirk@voorbeeld.nl", totalBytes: 0, fileCount: 0, key: "missing" },
    { ...BOX, id: "b4", recipientEmail: "eva@voorbeeld.nl", key: "missing" }];
  await withPage({ answers: answers({
    Status: reply(SIGNED_IN), ListBoxes: reply(boxes), Jobs: reply([job("j1", "uploading", 1, 10)]),
    CleanupKeys: reply({ removed: 0, failed: 2, sharedWithKey: ["b2"] }),
  }) }, "main .card", async (page) => {
    assert.deepEqual(await page.locator("main .card h2 button").allInnerTexts(), boxes.map((b) => b.recipientEmail));
    const texts = await page.locator("main .card").allInnerTexts();
    assert.match(texts[0], /2 bestanden · 3,0 MB · verloopt /);
    assert.match(texts[0], /Upload bezig…/);
    assert.match(texts[2], /0 bestanden · verliep /);
    assert.doesNotMatch(texts[2], /sleutel/, "only open boxes warn of a missing key");
    assert.match(texts[3], /De sleutel van dit pakket staat niet in je sleutelopslag\./);
    const warn = page.locator("main .key-notices .notice-warn");
    await warn.nth(1).waitFor();
    assert.match(await warn.nth(0).innerText(), /^Het delen is niet afgerond\. Van deze gedeelde pakketten .* af te ronden:\n+carla@voorbeeld\.nl \(aangemaakt /);
    assert.equal(await warn.nth(1).innerText(), "2 sleutels van gesloten pakketten konden niet worden verwijderd. Zelvo probeert het later opnieuw.");
    await look(page, "overview");
    // Coming back does not clean up again; a burst of changes loads at most once more.
    await page.getByRole("button", { name: "Nieuw pakket" }).click();
    await page.locator("main h1", { hasText: "Nieuw pakket" }).waitFor();
    await page.locator("#nav").getByRole("button", { name: "Mijn pakketten" }).click();
    await page.locator("main .card").first().waitFor();
    const before = (await callsOf(page, "ListBoxes")).length;
    await page.evaluate(() => { window.fake.answers.ListBoxes = "__hold__"; });
    for (let i = 0; i < 5; i++) await emit(page, "zelvo:boxes", { boxId: "" });
    await until(async () => (await page.evaluate(() => window.fake.heldCount("ListBoxes"))) === 1);
    await page.evaluate((b) => { window.fake.answers.ListBoxes = { value: b, error: null }; window.fake.release("ListBoxes", { value: b, error: null }); }, boxes);
    await until(async () => (await callsOf(page, "ListBoxes")).length === before + 2);
    assert.equal((await callsOf(page, "CleanupKeys")).length, 1);
  });
});

test("new box: checked fields, tab order, the service's refusal shown, then the detail", async () => {
  await withPage({ answers: answers({
    Status: reply(SIGNED_IN), CleanupKeys: reply({ removed: 0, failed: 0, sharedWithKey: [] }),
    CreateBox: { __queue__: [err("region_required", "Kies eerst een regio in het portaal."), reply(BOX)] },
    OpenBox: reply(detail({ files: [] })),
  }) }, "main h1", async (page) => {
    await page.getByRole("button", { name: "Nieuw pakket" }).click();
    await page.locator("main h1", { hasText: "Nieuw pakket" }).waitFor();
    await look(page, "newbox");
    // The keyboard alone reaches every field and both buttons, in order.
    await page.locator("main h1").focus();
    // (The date input takes one Tab per part of the date.)
    const order = [];
    for (let i = 0; i < 12 && order.at(-1) !== "Pakket aanmaken"; i++) {
      await page.keyboard.press("Tab");
      const at = (await page.evaluate(() => document.activeElement.id || document.activeElement.textContent)).replace(/-\d+$/, "");
      if (order.at(-1) !== at) order.push(at);
    }
    assert.deepEqual(order, ["recipient", "expires", "description", "Annuleren", "Pakket aanmaken"]);
    const submit = page.getByRole("button", { name: "Pakket aanmaken" });
    // The submit button is in sight without scrolling at either size.
    for (const [w, h] of [[980, 740], [560, 480]]) {
      await page.setViewportSize({ width: w, height: h });
      const r = await submit.boundingBox();
      assert.ok(r && r.y >= 0 && r.y + r.height <= h, `Pakket aanmaken at ${w}x${h}: ${JSON.stringify(r)}`);
    }
    await page.setViewportSize({ width: 980, height: 740 });
    // A refusal stands at its field: marked, focused, read with the field,
    // announced, and not repeated below the form.
    const refused = (label) => page.evaluate(() => {
      const a = document.activeElement;
      const said = (a.getAttribute("aria-describedby") ?? "").split(" ").map((id) => document.getElementById(id)?.textContent ?? "");
      return { label: document.querySelector(`label[for="${a.id}"]`)?.textContent, invalid: a.getAttribute("aria-invalid"), said,
        live: document.getElementById("live").textContent, below: document.querySelector("main .message").textContent,
        marked: document.querySelectorAll("main [aria-invalid=true]").length };
    });
    const table = [
      ["E-mailadres van de ontvanger", "geen adres", null, "Vul een geldig e-mailadres van de ontvanger in."],
      ["Verloopdatum", "  Bob@Voorbeeld.NL ", "2020-01-01", "De verloopdatum moet in de toekomst liggen."],
    ];
    for (const [label, email, date, text] of table) {
      await page.getByLabel("E-mailadres van de ontvanger").fill(email);
      if (date) await page.getByLabel("Verloopdatum").fill(date);
      await submit.click();
      await page.locator("main .field-error", { hasText: text }).waitFor();
      // The live region is filled one animation frame after the refusal.
      await page.locator("#live", { hasText: text }).waitFor();
      const got = await refused();
      assert.equal(got.label, label);
      assert.equal(got.invalid, "true");
      assert.equal(got.said[0], text, "the reason is read with the field");
      await until(async () => (await page.locator("#live").textContent()) === text);
      assert.equal(got.below, "");
      assert.equal(got.marked, 1, "only the refused field is marked");
      if (label === "Verloopdatum") await look(page, "newbox-refused");
    }
    // Typing in the field takes its mark away.
    await page.getByLabel("Verloopdatum").fill("2020-01-02");
    assert.equal(await page.locator("main [aria-invalid]").count(), 0);
    assert.equal(await page.locator("main .field-error:not(:empty)").count(), 0);
    assert.deepEqual(await callsOf(page, "CreateBox"), []);
    await page.getByLabel("Verloopdatum").fill("2099-01-01");
    await page.getByLabel("Omschrijving (optioneel)").fill("  Jaarstukken  ");
    await submit.click();
    await page.getByRole("button", { name: "Portaal openen" }).waitFor();
    assert.equal(await submit.isDisabled(), false);
    await submit.click();
    await page.locator("main h1", { hasText: "Pakket voor bob@voorbeeld.nl" }).waitFor();
    const [[first]] = await callsOf(page, "CreateBox");
    assert.equal(first.recipientEmail, "bob@voorbeeld.nl");
    assert.equal(first.description, "Jaarstukken");
    // At most the maximum of 30 days from now, a minute short.
    assert.ok(Math.abs(new Date(first.expiresAt).getTime() - (Date.now() + 30 * 86400e3 - 60e3)) < 600e3, first.expiresAt);
  });
});

const SIGNED_IN_OK = { ...SIGNED_IN, graph: "ok" };

test("detail: rows follow their job, Pauzeren keeps focus, drops on a shared box call nothing, late answers dropped", async () => {
  await withPage({ answers: answers({
    Status: reply({ ...SIGNED_IN, graph: "ok" }), ListBoxes: reply([BOX, SHARED]), CleanupKeys: reply({ removed: 0, failed: 0, sharedWithKey: [] }),
    Jobs: reply([job("j1", "uploading", 1 << 20, 2 << 20, { name: "verslag.pdf" })]),
    OpenBox: reply(detail()), PauseJob: reply(null), OfferPaths: reply({ id: "o9" }),
    AcceptOffer: reply({ added: 1, restarted: 0, skipped: [{ name: "map", reason: "folder" }], jobs: [] }),
  }) }, "main .card", async (page) => {
    await page.getByRole("button", { name: "bob@voorbeeld.nl" }).click();
    await page.locator("main h1", { hasText: "Pakket voor bob@voorbeeld.nl" }).waitFor();
    const facts = await page.locator("main dl.facts").innerText();
    assert.match(facts, /Inhoud\s+3 bestanden, 3,0 MB/);
    assert.match(facts, /Omschrijving\s+Jaarstukken 2026/);
    assert.equal(await page.getByRole("button", { name: "Delen" }).isDisabled(), true);
    await page.locator("main", { hasText: "Delen kan zodra alle uploads klaar zijn." }).waitFor();
    assert.match(await page.locator("[data-file=f3]").innerText(), /\(onbekend bestand\)\s+1 byte\s+Staat op de server maar niet in de inhoudslijst/);
    await look(page, "detail");
    const pause = page.getByRole("button", { name: "Pauzeren: verslag.pdf" });
    await pause.focus();
    const opens = (await callsOf(page, "OpenBox")).length;
    for (let i = 2; i <= 20; i++) await emit(page, "zelvo:job", job("j1", "uploading", i << 16, 2 << 20, { name: "verslag.pdf" }));
    await page.locator("[data-job=j1] .job-status", { hasText: "Uploaden: 62%" }).waitFor();
    assert.match(await page.locator("[data-job=j1] .job-progress").innerText(), /^1,3 MB van 2,0 MB( · |$)/);
    // Bytes confirmed a second later give the row its speed and time left.
    await new Promise((r) => setTimeout(r, 1100));
    await emit(page, "zelvo:job", job("j1", "uploading", 24 << 16, 2 << 20, { name: "verslag.pdf" }));
    await page.locator("[data-job=j1] .job-progress", { hasText: /^1,5 MB van 2,0 MB · \d+(,\d)? kB\/s · nog \d+:\d\d$/ }).waitFor();
    // Without the service the row waits for it, whatever the job said last.
    await emit(page, "zelvo:status", { ...SIGNED_IN_OK, online: false });
    await page.locator("[data-job=j1] .job-status", { hasText: "Wacht op verbinding" }).waitFor();
    assert.equal(await page.locator("[data-job=j1] .job-progress").innerText(), "1,5 MB van 2,0 MB");
    await emit(page, "zelvo:status", SIGNED_IN_OK);
    await page.locator("[data-job=j1] .job-status", { hasText: "Uploaden: 75%" }).waitFor();
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute("aria-label")), "Pauzeren: verslag.pdf");
    assert.equal((await callsOf(page, "OpenBox")).length, opens, "progress alone loads nothing");
    await pause.press("Enter");
    await until(async () => (await callsOf(page, "PauseJob")).length === 1);
    await emit(page, "zelvo:job", job("j1", "paused", 20 << 16, 2 << 20, { name: "verslag.pdf" }));
    await page.getByRole("button", { name: "Hervatten: verslag.pdf" }).waitFor();
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute("aria-label")), "Hervatten: verslag.pdf");
    // A drop adds at once, into this box, and says what happened.
    await emit(page, "shell:drop", { paths: ["/tmp/a.pdf", "/tmp/map"] });
    await page.locator("main .notice-warn", { hasText: "1 bestand toegevoegd. Niet toegevoegd: map (een map kan niet in een pakket)." }).waitFor();
    assert.deepEqual(await callsOf(page, "OfferPaths"), [["drop", ["/tmp/a.pdf", "/tmp/map"]]]);
    assert.deepEqual(await callsOf(page, "AcceptOffer"), [["o9", "b1"]]);
    // A shared box takes nothing.
    await page.evaluate((d) => { window.fake.answers.OpenBox = { value: d, error: null }; }, { ...detail(), ...SHARED, files: [] });
    await emit(page, "zelvo:boxes", { boxId: "b1" });
    await page.getByRole("button", { name: "Intrekken" }).waitFor();
    // What was said of the open box does not outlive its sharing.
    assert.equal(await page.locator("main .message", { hasText: "toegevoegd" }).count(), 0, "the add summary went with the share");
    await emit(page, "shell:drop", { paths: ["/tmp/b.pdf"] });
    await page.locator("main .notice-warn", { hasText: "Aan dit pakket kun je geen bestanden meer toevoegen." }).waitFor();
    assert.equal((await callsOf(page, "OfferPaths")).length, 1);
    // An answer that arrives after the user left is dropped.
    await page.evaluate(() => { window.fake.answers.OpenBox = "__hold__"; });
    await emit(page, "zelvo:boxes", { boxId: "" });
    await until(async () => (await page.evaluate(() => window.fake.heldCount("OpenBox"))) === 1);
    await page.locator("#nav").getByRole("button", { name: "Mijn pakketten" }).click();
    await page.locator("main .card").first().waitFor();
    await page.evaluate((d) => window.fake.release("OpenBox", { value: d, error: null }), detail());
    await page.locator("main h1", { hasText: "Mijn pakketten" }).waitFor();
    assert.equal(await page.locator("main dl.facts").count(), 0);
  });
});

test("share: confirm, the dialog's three ways, Klaar asks when nothing was sent, the link leaves the page", async () => {
  await withPage({ answers: answers({
    Status: reply({ ...SIGNED_IN, graph: "ok" }), ListBoxes: reply([BOX]), CleanupKeys: reply({ removed: 0, failed: 0, sharedWithKey: [] }),
    OpenBox: reply(detail({ readyToShare: true, files: [] })), Share: reply(SHARED),
    FinishShare: { __queue__: [err("share_unconfirmed", "Je hebt de link nog niet gedeeld."), err("share_unconfirmed", "Je hebt de link nog niet gedeeld."), reply(null)] },
    ShareLink: reply("http://127.0.0.1:1/d/b1#k=" + "A".repeat(43)), CopyShareLink: reply(null), SendShareMail: reply(null),
  }) }, "main .card", async (page) => {
    await page.getByRole("button", { name: "bob@voorbeeld.nl" }).click();
    await page.getByRole("button", { name: "Delen" }).click();
    const ask = page.locator("dialog", { hasText: "Pakket delen?" });
    assert.match(await ask.innerText(), /Na het delen kun je niets meer toevoegen of wijzigen\. bob@voorbeeld\.nl kan de bestanden ophalen tot /);
    await ask.getByRole("button", { name: "Delen" }).click();
    const dlg = page.locator("dialog.share-dialog");
    await dlg.waitFor();
    // Tab through the dialog: every action in order.
    const order = [];
    for (let i = 0; i < 4; i++) {
      await page.keyboard.press("Tab");
      order.push(await page.evaluate(() => document.activeElement.textContent));
    }
    assert.deepEqual(order, ["Mail versturen", "Link kopiëren", "Link tonen", "Klaar"]);
    await look(page, "share");
    await dlg.getByRole("button", { name: "Klaar" }).click();
    const sure = page.locator("dialog", { hasText: "Afronden zonder de link?" });
    await sure.getByRole("button", { name: "Annuleren" }).click();
    await dlg.getByRole("button", { name: "Klaar" }).waitFor();
    await dlg.getByRole("button", { name: "Mail versturen" }).click();
    await dlg.locator(".notice-ok", { hasText: "De link is gemaild naar bob@voorbeeld.nl." }).waitFor();
    assert.deepEqual(await callsOf(page, "SendShareMail"), [["b1", "bob@voorbeeld.nl"]]);
    await dlg.getByRole("button", { name: "Link tonen" }).click();
    const field = dlg.getByLabel("Link voor de ontvanger");
    await field.waitFor();
    assert.equal(await field.inputValue(), "http://127.0.0.1:1/d/b1#k=" + "A".repeat(43));
    assert.equal(await page.evaluate(() => document.activeElement.selectionEnd - document.activeElement.selectionStart), 69);
    await dlg.getByRole("button", { name: "Klaar" }).click();
    await sure.getByRole("button", { name: "Toch afronden" }).click();
    await dlg.waitFor({ state: "detached" });
    assert.deepEqual(await callsOf(page, "FinishShare"), [["b1", false], ["b1", false], ["b1", true]]);
    assert.equal(await page.evaluate(() => document.body.innerHTML.includes("#k=")), false, "the link is gone from the page");
  });
});

const offer = (id, over = {}) => ({ id, kind: "local", origin: "shell", described: true, receivedAt: "2026-12-31T10:00:00Z",
  items: [{ index: 0, name: "plan.pdf", size: 2048, path: "/tmp/plan.pdf", reject: "" }, { index: 1, name: "map", size: 0, path: "/tmp/map", reject: "folder" }], ...over });

test("offers: one at a time, Annuleren discards, offer.gone closes without discarding, a new box made once", async () => {
  await withPage({ answers: answers({
    Status: reply(SIGNED_IN), ListBoxes: reply([BOX, { ...BOX, id: "b5", key: "missing" }]), CleanupKeys: reply({ removed: 0, failed: 0, sharedWithKey: [] }),
    Offers: reply([offer("o1"), offer("o2"), offer("o3")]), DiscardOffer: reply(null),
    CreateBox: reply({ ...BOX, id: "b7", recipientEmail: "nieuw@voorbeeld.nl", fileCount: 0 }),
    AcceptOffer: { __queue__: [err("offline", "Geen verbinding met de server."), reply({ added: 1, restarted: 0, skipped: [], jobs: [] })] },
    OpenBox: reply(detail({ id: "b7", recipientEmail: "nieuw@voorbeeld.nl", files: [] })),
  }) }, "dialog.offer-dialog", async (page) => {
    const dlg = page.locator("dialog.offer-dialog");
    assert.match(await dlg.innerText(), /Er zijn 2 bestanden van deze computer aangeboden\. Wil je die veilig delen\?\n+plan\.pdf · 2,0 kB\n+map · kan niet mee: een map kan niet in een pakket/);
    assert.equal(await page.evaluate(() => document.activeElement.textContent), "Annuleren");
    assert.equal(await page.locator("dialog").count(), 1, "one offer at a time");
    await look(page, "offer-question");
    await page.keyboard.press("Escape");
    await until(async () => (await callsOf(page, "DiscardOffer")).length === 1);
    assert.deepEqual(await callsOf(page, "DiscardOffer"), [["o1"]]);
    // The next one; the engine ends it while it is on screen.
    await dlg.waitFor();
    await emit(page, "zelvo:offer.gone", { id: "o2" });
    // The third, accepted into a new box after one failed try.
    await until(async () => (await page.locator("dialog.offer-dialog").count()) === 1 && (await page.evaluate(() => document.querySelector("dialog") && !document.querySelector("dialog").textContent.includes("o2"))));
    await dlg.getByRole("button", { name: "Doorgaan" }).click();
    await dlg.getByRole("group", { name: "In welk pakket?" }).waitFor();
    assert.deepEqual(await dlg.locator(".choices > .check label").allInnerTexts().then((l) => l.filter((t) => !t.includes("Nieuw")).map((t) => t.split(" · ")[0])), ["bob@voorbeeld.nl"], "boxes without a key are no choice");
    await dlg.getByRole("button", { name: "1 bestand toevoegen" }).click();
    await dlg.locator(".notice-error", { hasText: "Kies eerst een pakket." }).waitFor();
    await dlg.getByLabel("Nieuw pakket").check();
    // A refused field of the new box is marked where it is, not repeated below.
    const email = dlg.getByLabel("E-mailadres van de ontvanger");
    await email.fill("nieuw@");
    await dlg.getByRole("button", { name: "1 bestand toevoegen" }).click();
    await dlg.locator(".field-error", { hasText: "Vul een geldig e-mailadres van de ontvanger in." }).waitFor();
    assert.deepEqual([await email.getAttribute("aria-invalid"), await page.evaluate(() => document.activeElement.type)], ["true", "email"]);
    assert.equal(await dlg.locator(".message .notice").count(), 0);
    assert.equal((await callsOf(page, "CreateBox")).length, 0);
    await email.fill("nieuw@voorbeeld.nl");
    await look(page, "offer-choice");
    await dlg.getByRole("button", { name: "1 bestand toevoegen" }).click();
    await dlg.locator(".notice-error", { hasText: "Geen verbinding met de server." }).waitFor();
    await dlg.getByRole("button", { name: "1 bestand toevoegen" }).click();
    await page.locator("main h1", { hasText: "Pakket voor nieuw@voorbeeld.nl" }).waitFor();
    await page.locator("#notices .notice-ok", { hasText: "1 bestand toegevoegd." }).waitFor();
    assert.equal((await callsOf(page, "CreateBox")).length, 1, "the box is made once");
    assert.deepEqual(await callsOf(page, "AcceptOffer"), [["o3", "b7"], ["o3", "b7"]]);
    assert.deepEqual(await callsOf(page, "DiscardOffer"), [["o1"]], "neither the gone nor the accepted offer is discarded");
  });
});

test("offers: all rejected, and a detail view preselects its box; the queue in order of arrival", async () => {
  await withPage({ answers: answers({
    Status: reply(SIGNED_IN), ListBoxes: reply([BOX, { ...BOX, id: "b8", recipientEmail: "fien@voorbeeld.nl" }]), CleanupKeys: reply({ removed: 0, failed: 0, sharedWithKey: [] }),
    OpenBox: reply(detail({ id: "b8", recipientEmail: "fien@voorbeeld.nl" })), DiscardOffer: reply(null),
    Jobs: reply([job("j1", "uploading", 1 << 20, 2 << 20, { name: "verslag.pdf", addedAt: "2026-12-31T10:05:00Z" }),
      job("j2", "failed", 0, 10, { name: "oud.pdf", addedAt: "2026-12-31T09:00:00Z", error: { code: "source_changed", message: "Het bestand is gewijzigd sinds het werd toegevoegd.", retryable: false } }),
      job("j3", "waiting", 0, 10, { name: "wacht.pdf", wait: "offline", addedAt: "2026-12-31T09:30:00Z" })]),
  }) }, "main .card", async (page) => {
    await page.getByRole("button", { name: "fien@voorbeeld.nl" }).click();
    await page.locator("main h1", { hasText: "Pakket voor fien@voorbeeld.nl" }).waitFor();
    await emit(page, "zelvo:offer", offer("o4", { origin: "durizud" }));
    const dlg = page.locator("dialog.offer-dialog");
    await dlg.getByRole("button", { name: "Doorgaan" }).click();
    await dlg.getByRole("group", { name: "In welk pakket?" }).waitFor();
    assert.equal(await dlg.locator("input[type=radio]:checked").getAttribute("value"), "b8");
    await dlg.getByRole("button", { name: "Annuleren" }).click();
    await dlg.waitFor({ state: "detached" });
    await emit(page, "zelvo:offer", offer("o5", { items: [{ index: 0, name: "map", size: 0, path: "/tmp/map", reject: "folder" }] }));
    await dlg.getByRole("button", { name: "Doorgaan" }).click();
    await dlg.locator(".notice-warn", { hasText: "Geen van de aangeboden bestanden kan in een pakket." }).waitFor();
    assert.deepEqual(await dlg.getByRole("button").allInnerTexts(), ["Annuleren"]);
    await dlg.getByRole("button", { name: "Annuleren" }).click();
    await until(async () => (await callsOf(page, "DiscardOffer")).length === 2);
    assert.deepEqual(await callsOf(page, "DiscardOffer"), [["o4"], ["o5"]]);
    // Gone with its close event, before the count below means anything.
    await dlg.waitFor({ state: "detached" });
    // A drop offer of the window itself never asks.
    await emit(page, "zelvo:offer", offer("o6", { origin: "drop" }));
    await page.locator("#nav").getByRole("button", { name: "Wachtrij" }).click();
    await page.locator("main h1", { hasText: "Wachtrij" }).waitFor();
    assert.equal(await page.locator("dialog").count(), 0);
    assert.deepEqual(await page.locator("main .job-name").allInnerTexts(), ["oud.pdf", "wacht.pdf", "verslag.pdf"]);
    assert.equal(await page.locator("[data-job=j2]").getAttribute("class"), "file-row problem");
    await page.getByRole("button", { name: "Opnieuw uploaden: oud.pdf" }).waitFor();
    await look(page, "queue-view");
  });
});

test("detail: failures of confirmed actions show in the dialog acted in; the description typed survives a refusal", async () => {
  const offline = err("offline", "Geen verbinding met de server.", true);
  await withPage({ answers: answers({
    Status: reply(SIGNED_IN), ListBoxes: reply([BOX]), CleanupKeys: reply({ removed: 0, failed: 0, sharedWithKey: [] }),
    // The first answer is the overview's, reading the card's description.
    OpenBox: { __queue__: [reply(detail({ files: [] })), reply(detail({ files: detail().files.slice(1, 2) })), reply(detail({ files: [] }))] },
    RemoveFile: { __queue__: [offline, reply(detail({ files: [] }))] },
    SetDescription: { __queue__: [offline, reply(detail({ description: "Nieuwe tekst", files: [] }))] },
    DeleteBox: { __queue__: [offline, reply(null)] },
  }) }, "main .card", async (page) => {
    await page.getByRole("button", { name: "bob@voorbeeld.nl" }).click();
    await page.locator("main h1", { hasText: "Pakket voor bob@voorbeeld.nl" }).waitFor();
    const inDialog = async (dlg, confirm) => {
      await dlg.getByRole("button", { name: confirm }).click();
      await dlg.locator(".notice-error", { hasText: "Geen verbinding met de server." }).waitFor();
      assert.equal(await page.locator("main .message .notice").count(), 0, "not in the view behind the dialog");
      await dlg.getByRole("button", { name: confirm }).click();
      await dlg.waitFor({ state: "detached" });
    };
    await page.getByRole("button", { name: "Verwijderen: bijlage.xlsx" }).click();
    await inDialog(page.locator("dialog", { hasText: "Bestand verwijderen?" }), "Verwijderen");
    assert.deepEqual(await callsOf(page, "RemoveFile"), [["b1", "f2"], ["b1", "f2"]]);
    await page.locator("main", { hasText: "Dit pakket is nog leeg." }).waitFor();

    await page.getByRole("button", { name: "Omschrijving wijzigen" }).click();
    const edit = page.locator("dialog", { hasText: "Omschrijving wijzigen" });
    await edit.getByLabel("Omschrijving").fill("  Nieuwe tekst ");
    await edit.getByRole("button", { name: "Opslaan" }).click();
    await edit.locator(".notice-error", { hasText: "Geen verbinding met de server." }).waitFor();
    assert.equal(await edit.getByLabel("Omschrijving").inputValue(), "  Nieuwe tekst ", "the text typed is kept");
    await edit.getByRole("button", { name: "Opslaan" }).click();
    await edit.waitFor({ state: "detached" });
    await page.locator("main dl.facts", { hasText: "Nieuwe tekst" }).waitFor();
    assert.deepEqual(await callsOf(page, "SetDescription"), [["b1", "Nieuwe tekst"], ["b1", "Nieuwe tekst"]]);

    await page.getByRole("button", { name: "Pakket verwijderen" }).click();
    await inDialog(page.locator("dialog", { hasText: "Pakket verwijderen?" }), "Verwijderen");
    await page.locator("main h1", { hasText: "Mijn pakketten" }).waitFor();
    assert.deepEqual(await callsOf(page, "DeleteBox"), [["b1"], ["b1"]]);
  });
});

test("detail facts by the box's state: what the service knows once the key has left, the right tense of the date", async () => {
  const ahead = new Date(Date.now() + 10 * 86400e3).toISOString();
  const behind = new Date(Date.now() - 10 * 86400e3).toISOString();
  const left = { ...detail(), ...SHARED, key: "missing", description: "", files: [], fileCount: 3, totalBytes: 60 * 2 ** 20 };
  const cases = [
    // name, the answer of OpenBox, what the facts say, what the file list says
    ["shared, key gone", left, [/Inhoud\s*3 bestanden, 60,0 MB/, /Omschrijving\s*\(alleen te lezen met de link\)/, /Verloopt/],
      "De lijst van bestanden is alleen met de link te openen"],
    ["revoked, key gone", { ...left, status: "revoked", expiresAt: ahead }, [/Inhoud\s*3 bestanden, 60,0 MB/, /Verloopdatum/],
      "De lijst van bestanden is alleen met de link te openen"],
    ["revoked, date passed", { ...left, status: "revoked", expiresAt: behind }, [/Verliep/], "De lijst van bestanden is alleen met de link te openen"],
    ["expired", { ...left, status: "expired", expiresAt: behind }, [/Verliep/], "De lijst van bestanden is alleen met de link te openen"],
    ["shared, key still here, empty", { ...left, key: "present" }, [/Inhoud\s*0 bestanden, 0 bytes/, /Omschrijving\s*\(geen\)/], null],
    ["shared, key gone, nothing in it", { ...left, fileCount: 0, totalBytes: 0 }, [/Inhoud\s*0 bestanden, 0 bytes/], "Dit pakket bevat geen bestanden."],
  ];
  await withPage({ answers: answers({
    Status: reply(SIGNED_IN), ListBoxes: reply([SHARED]), CleanupKeys: reply({ removed: 0, failed: 0, sharedWithKey: [] }),
    OpenBox: reply(cases[0][1]),
  }) }, "main .card", async (page) => {
    await page.getByRole("button", { name: "carla@voorbeeld.nl" }).click();
    for (const [name, answer, facts, list] of cases) {
      await page.evaluate((d) => { window.fake.answers.OpenBox = { value: d, error: null }; }, answer);
      await emit(page, "zelvo:boxes", { boxId: "" });
      await page.locator("main .badge", { hasText: { shared: "Gedeeld", revoked: "Ingetrokken", expired: "Verlopen" }[answer.status] }).waitFor();
      for (const f of facts) await page.locator("main dl.facts", { hasText: f }).waitFor();
      const shown = await page.locator("main dl.facts").innerText();
      if (answer.status === "revoked" && answer.expiresAt === ahead) assert.doesNotMatch(shown, /Verliep/, name);
      if (list) assert.match(await page.locator("main .detail").innerText(), new RegExp(list.replace(/[.()]/g, "\\$&")), name);
      else assert.doesNotMatch(await page.locator("main .detail").innerText(), /alleen met de link/, name);
      if (name === "shared, key gone") await look(page, "detail-shared");
    }
  });
});

test("one message per fact: a load refused for want of a connection leaves it to the banner and comes back by itself", async () => {
  const offline = err("offline", "Geen verbinding met de server.", true);
  await withPage({ answers: answers({
    Status: reply({ ...SIGNED_IN, online: false }), CleanupKeys: reply({ removed: 0, failed: 0, sharedWithKey: [] }),
    ListBoxes: { __queue__: [offline, reply([BOX])] }, OpenBox: { __queue__: [offline, offline, reply(detail({ files: [] }))] },
  }) }, "main h1", async (page) => {
    const banner = page.locator("#banner .notice-info", { hasText: "Geen verbinding met de server." });
    await banner.waitFor();
    await page.locator("main", { hasText: "Je pakketten verschijnen hier zodra er weer verbinding is." }).waitFor();
    assert.equal(await page.locator("main .notice").count(), 0, "the banner alone says it");
    await look(page, "overview-offline");
    await emit(page, "zelvo:status", { ...SIGNED_IN, online: true });
    // The overview's reading of the card's description meets the first
    // refusal, and says nothing of it.
    await until(async () => (await callsOf(page, "OpenBox")).length === 1);
    await page.getByRole("button", { name: "bob@voorbeeld.nl" }).click();
    await page.locator("main", { hasText: "Het pakket wordt geopend zodra er weer verbinding is." }).waitFor();
    assert.equal(await page.locator("main .notice").count(), 0);
    // A status that is still offline changes nothing; the connection back opens it.
    await emit(page, "zelvo:status", { ...SIGNED_IN, online: false });
    assert.equal((await callsOf(page, "OpenBox")).length, 2);
    await emit(page, "zelvo:status", { ...SIGNED_IN, online: true });
    await page.locator("main h1", { hasText: "Pakket voor bob@voorbeeld.nl" }).waitFor();
  });
});

test("share dialog without mail says why: what each Microsoft 365 state needs", async () => {
  const cases = [
    ["none", false, "Mailen kan pas als Microsoft 365 is gekoppeld. Kopieer de link en verstuur hem zelf."],
    ["interaction", false, "Mailen kan pas als je opnieuw bij Microsoft 365 bent aangemeld. Kopieer de link en verstuur hem zelf."],
    ["ok", true, null],
  ];
  for (const [graph, mail, hint] of cases) {
    await withPage({ answers: answers({
      Status: reply({ ...SIGNED_IN, graph }), ListBoxes: reply([SHARED]), CleanupKeys: reply({ removed: 0, failed: 0, sharedWithKey: [] }),
      OpenBox: reply({ ...SHARED, description: "", readyToShare: false, files: [] }),
    }) }, "main .card", async (page) => {
      await page.getByRole("button", { name: "carla@voorbeeld.nl" }).click();
      await page.getByRole("button", { name: "Link tonen en afronden" }).click();
      const dlg = page.locator("dialog.share-dialog");
      await dlg.waitFor();
      assert.equal(await dlg.getByRole("button", { name: "Mail versturen" }).count(), mail ? 1 : 0, graph);
      const hints = await dlg.locator(".hint").allInnerTexts();
      assert.equal(hints.filter((h) => h.startsWith("Mailen")).join(), hint ?? "", graph);
      assert.equal(hints.some((h) => h.includes("kan nu niet")), false);
      if (graph === "none") await look(page, "share-nomail");
    });
  }
});

test("detail: Delen in sight in a box of ten files, one red button, rows removed by a quiet icon, finished files marked", async () => {
  const files = Array.from({ length: 10 }, (_, i) => ({ fileId: `f${i}`, name: `bestand-${i}.pdf`, size: (i + 1) << 20, source: "local", modified: null, state: "complete", jobId: "" }));
  await withPage({ answers: answers({
    Status: reply(SIGNED_IN), ListBoxes: reply([BOX]), CleanupKeys: reply({ removed: 0, failed: 0, sharedWithKey: [] }),
    OpenBox: reply(detail({ readyToShare: true, files })), RemoveFile: reply(detail({ readyToShare: true, files: files.slice(1) })),
  }) }, "main .card", async (page) => {
    await page.getByRole("button", { name: "bob@voorbeeld.nl" }).click();
    await page.locator("main h1", { hasText: "Pakket voor bob@voorbeeld.nl" }).waitFor();
    for (const [w, h] of [[980, 740], [560, 480]]) {
      await page.setViewportSize({ width: w, height: h });
      await page.evaluate(() => window.scrollTo(0, 0));
      // In the window as it opens, not covered by anything: a click there is a click on it.
      const hit = await page.evaluate(() => {
        const b = [...document.querySelectorAll("main button")].find((x) => x.textContent === "Delen");
        const r = b.getBoundingClientRect();
        return { inView: r.top >= 0 && r.bottom <= innerHeight, onTop: document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2) === b, scrolled: scrollY };
      });
      assert.deepEqual(hit, { inView: true, onTop: true, scrolled: 0 }, `Delen at ${w}x${h}`);
    }
    await page.setViewportSize({ width: 980, height: 740 });
    assert.deepEqual(await page.locator("main button.danger").allInnerTexts(), ["Pakket verwijderen"], "one red button: the box's deletion");
    const remove = page.getByRole("button", { name: "Verwijderen: bestand-0.pdf" });
    assert.equal(await remove.evaluate((b) => [b.classList.contains("danger"), b.textContent, !!b.querySelector("svg[aria-hidden=true]")].join()), "false,,true");
    assert.equal(await page.locator("main .file-row .done-mark svg").count(), 10);
    assert.equal(await page.locator("[data-file=f3] .job-status").innerText(), "Klaar");
    await look(page, "detail-ten");
    await remove.click();
    const ask = page.locator("dialog", { hasText: "Bestand verwijderen?" });
    assert.match(await ask.innerText(), /"bestand-0\.pdf" gaat uit het pakket en van de server\./);
    await ask.getByRole("button", { name: "Verwijderen" }).click();
    await until(async () => (await callsOf(page, "RemoveFile")).length === 1);
    assert.deepEqual(await callsOf(page, "RemoveFile"), [["b1", "f0"]]);
  });
});

// The bar of actions stays in sight and covers nothing: at the top of the
// view, and with each row brought into sight by the keyboard, no row's
// status or progress lies under it, and the status is what a click there
// reaches. One paused file under a busy header, as a restarted program
// shows it, and a box of ten.
test("detail and new box: nothing lies under the bar of actions, at the top and with each row brought into sight", async () => {
  const ten = Array.from({ length: 10 }, (_, i) => ({ fileId: `f${i}`, name: `bestand-${i}.pdf`, size: (i + 1) << 20, source: "local", modified: null, state: "complete", jobId: "" }));
  const paused = [{ fileId: "j1", name: "half.bin", size: 50 << 20, source: "local", modified: null, state: "uploading", jobId: "j1" }];
  const cases = [
    { name: "one paused file", files: paused, jobs: [job("j1", "paused", 20 << 20, 50 << 20, { name: "half.bin" })], focus: "Hervatten: half.bin" },
    { name: "ten files", files: ten, jobs: [], focus: "Verwijderen: " },
  ];
  for (const c of cases) {
    await withPage({ answers: answers({
      Status: reply(SIGNED_IN), ListBoxes: reply([BOX]), CleanupKeys: reply({ removed: 0, failed: 0, sharedWithKey: [] }),
      Jobs: reply(c.jobs), OpenBox: reply(detail({ readyToShare: c.jobs.length === 0, files: c.files })),
    }) }, "main .card", async (page) => {
      if (c.jobs.length) await emit(page, "zelvo:totals", { active: 0, waiting: 0, paused: 1, failed: 0, sentBytes: 20 << 20, totalBytes: 50 << 20, bytesPerSecond: 0 });
      await page.getByRole("button", { name: "bob@voorbeeld.nl" }).click();
      await page.locator("main .file-row .job-status").first().waitFor();
      for (const [w, h] of [[980, 740], [560, 480]]) {
        await page.setViewportSize({ width: w, height: h });
        await page.evaluate(() => document.querySelector(".pane")?.scrollTo(0, 0));
        assert.deepEqual(await underBars(page), [], `${c.name} ${w}x${h}, at the top`);
        const buttons = page.getByRole("button", { name: c.focus });
        for (let i = 0; i < await buttons.count(); i++) {
          await page.evaluate(() => document.activeElement?.blur());
          await buttons.nth(i).focus();
          assert.deepEqual(await underBars(page), [], `${c.name} ${w}x${h}, row ${i} in sight`);
          const reached = await buttons.nth(i).evaluate((b) => {
            const s = b.closest(".file-row").querySelector(".job-status").getBoundingClientRect();
            return s.bottom <= innerHeight && !!document.elementFromPoint(s.left + 4, s.top + s.height / 2)?.closest(".job-status");
          });
          assert.equal(reached, true, `${c.name} ${w}x${h}: the status of row ${i} in sight and on top`);
        }
      }
      if (c.jobs.length) {
        await page.evaluate(() => { document.activeElement?.blur(); document.querySelector(".pane").scrollTo(0, 0); });
        await look(page, "detail-paused");
      }
    });
  }
  // The new-box form at the smallest window: each field brought into sight
  // lies above the buttons.
  await withPage({ answers: answers({ Status: reply(SIGNED_IN), ListBoxes: reply([]) }) }, "main h1", async (page) => {
    await page.getByRole("button", { name: "Nieuw pakket" }).first().click();
    await page.locator("main h1", { hasText: "Nieuw pakket" }).waitFor();
    await page.setViewportSize({ width: 560, height: 480 });
    for (const label of ["E-mailadres van de ontvanger", "Verloopdatum", "Omschrijving (optioneel)"]) {
      await page.evaluate(() => document.activeElement?.blur());
      await page.getByLabel(label).focus();
      assert.deepEqual(await underBars(page), [], `new box, ${label} in sight`);
    }
  });
});

test("cards: the description's first line, read once per version of the box's list; a share not finished says so; an empty overview explains and offers a box", async () => {
  const long = "Offerte voor de verbouwing van het kantoor aan de Keizersgracht, met alle tekeningen, berekeningen en de planning van de aannemer";
  const boxes = [
    { ...BOX, id: "b1", manifestVersion: 2 },
    { ...BOX, id: "b5", manifestVersion: 1 },
    { ...SHARED, id: "b2", key: "present" },
    { ...SHARED, id: "b6", recipientEmail: "daan@voorbeeld.nl", key: "missing" },
  ];
  await withPage({ answers: answers({
    Status: reply(SIGNED_IN), ListBoxes: { __queue__: [reply(boxes), reply(boxes), reply([{ ...boxes[0], manifestVersion: 3 }, ...boxes.slice(1)]), reply([])] },
    CleanupKeys: reply({ removed: 0, failed: 0, sharedWithKey: [] }),
    OpenBox: { __byArg__: {
      b1: { __queue__: [reply(detail({ id: "b1", manifestVersion: 2, description: "\n  Jaarstukken 2026  \nmet bijlagen" })), reply(detail({ id: "b1", manifestVersion: 3, description: "Jaarstukken 2026, tweede versie" }))] },
      b5: reply(detail({ id: "b5", manifestVersion: 1, description: long })),
      b2: reply({ ...detail({ ...SHARED, key: "present" }), description: "" }),
    } },
  }) }, "main .card", async (page) => {
    const desc = (id) => page.locator(`[data-box=${id}] .card-desc`);
    await desc("b1").filter({ hasText: "Jaarstukken 2026" }).waitFor();
    await desc("b5").filter({ hasText: "Offerte voor" }).waitFor();
    assert.equal(await desc("b1").innerText(), "Jaarstukken 2026", "the first line that holds text, trimmed");
    // The long line is cut to the card's width with an ellipsis, the whole of it in its tooltip.
    assert.deepEqual(await desc("b5").evaluate((p) => [p.scrollWidth > p.clientWidth, getComputedStyle(p).textOverflow, p.title]), [true, "ellipsis", long]);
    assert.equal(await desc("b6").count(), 1);
    assert.equal(await desc("b6").innerText(), "", "a box whose key has gone cannot be read");
    assert.deepEqual((await callsOf(page, "OpenBox")).map((a) => a[0]).sort(), ["b1", "b2", "b5"]);
    assert.match(await page.locator("[data-box=b2]").innerText(), /Link nog niet afgerond/);
    assert.doesNotMatch(await page.locator("[data-box=b6]").innerText(), /Link nog niet afgerond/);
    assert.doesNotMatch(await page.locator("[data-box=b1]").innerText(), /Link nog niet afgerond/);
    await look(page, "overview-cards");
    // The same versions again: nothing opened again.
    await emit(page, "zelvo:boxes", { boxId: "" });
    await until(async () => (await callsOf(page, "ListBoxes")).length === 2);
    await desc("b1").filter({ hasText: "Jaarstukken 2026" }).waitFor();
    assert.equal((await callsOf(page, "OpenBox")).length, 3);
    // A new version of one box's list: that one is read again.
    await emit(page, "zelvo:boxes", { boxId: "b1" });
    await desc("b1").filter({ hasText: "tweede versie" }).waitFor();
    assert.equal((await callsOf(page, "OpenBox")).length, 4);
    // No boxes: two lines on what a box is, and the one way to make one.
    await emit(page, "zelvo:boxes", { boxId: "" });
    await page.locator("main .empty", { hasText: "Je hebt nog geen pakketten." }).waitFor();
    assert.equal((await page.locator("main .empty p").allInnerTexts()).length, 2);
    const make = page.getByRole("button", { name: "Nieuw pakket" });
    assert.equal(await make.count(), 1, "one Nieuw pakket, in the empty list");
    await look(page, "overview-empty");
    await make.click();
    await page.locator("main h1", { hasText: "Nieuw pakket" }).waitFor();
  });
});
