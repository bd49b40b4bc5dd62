// The bridge module, the application object and the login and settings
// views, in headless chromium over a stand-in runtime with the program's
// call, reply and event shape.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { serve, launch, open, answers, reply, err, job, until, methods, callsOf, emit, SIGNED_IN, SIGNED_OUT, ANNA } from "./harness.mjs";

let srv, browser;
before(async () => { srv = await serve(); browser = await launch(); });
after(async () => { await browser?.close(); await srv?.close(); });

async function withPage(scenario, ready, fn) {
  const pg = await open(browser, srv.origin, scenario, ready);
  try {
    await fn(pg.page, pg);
  } finally {
    await pg.close();
  }
}
const text = (page, sel) => page.locator(sel).innerText();

test("bridge: replies unwrapped, errors raised, malformed answers and dead calls refused", async () => {
  await withPage({ answers: answers({
    ListBoxes: { __queue__: [{ value: [] }, "__garbage__", reply([{ id: "b" }]), err("not_found", "Dit pakket bestaat niet meer.", true), [], null] },
    TakeNotices: null,
    DeleteBox: reply({}),
    SignOut: "__throw__",
    OfferPaths: reply({ id: "o1" }),
    SaveSettings: reply({ explorerMenu: false, closeToTray: true, trayHintShown: false }),
  }) }, "main h1", async (page) => {
    const got = await page.evaluate(async () => {
      const { bridgeOver, runtimeOver, CoreError } = await import("/js/bridge.js");
      // A second bridge over the same stand-in objects, as the page's own
      // is built.
      const objects = await new Promise((r) => new QWebChannel(qt.webChannelTransport, (ch) => r(ch.objects)));
      const b = bridgeOver(runtimeOver(objects));
      const attempt = async (p) => {
        try { return { ok: await p }; } catch (e) { return { name: e.name, isCore: e instanceof CoreError, code: e.code, message: e.message, retryable: e.retryable }; }
      };
      const out = [];
      for (let i = 0; i < 6; i++) out.push(await attempt(b.listBoxes()));
      out.push(await attempt(b.takeNotices()));
      out.push(await attempt(b.deleteBox("b1")));
      out.push(await attempt(b.signOut()));
      window.fake.calls.length = 0;
      await attempt(b.offerPaths("drop", ["/a b/c.txt"]));
      await attempt(b.saveSettings(false, true));
      out.push(window.fake.calls);
      return out;
    });
    assert.equal(got[0].message, "Onverwacht antwoord van Zelvo.", "a value without an error member");
    assert.equal(got[0].code, "internal");
    assert.equal(got[1].message, "Onverwacht antwoord van Zelvo.", "not JSON");
    assert.deepEqual(got[2], { ok: [{ id: "b" }] });
    assert.deepEqual(got[3], { name: "CoreError", isCore: true, code: "not_found", message: "Dit pakket bestaat niet meer.", retryable: true });
    assert.equal(got[4].message, "Onverwacht antwoord van Zelvo.", "a list is no reply");
    assert.equal(got[5].message, "Onverwacht antwoord van Zelvo.", "null is no reply");
    assert.deepEqual(got[6], { ok: [] }, "an absent notice list is empty");
    assert.deepEqual(got[7], { ok: undefined }, "a reply without a value gives nothing");
    assert.deepEqual(got[8], { name: "CoreError", isCore: true, code: "internal", message: "Zelvo reageert niet. Start de app opnieuw.", retryable: false });
    assert.deepEqual(got[9], [["OfferPaths", ["drop", ["/a b/c.txt"]]], ["SaveSettings", [false, true]]]);
  });
});

test("bridge events: drop comes from the shell, the rest from the engine; ending a subscription ends it", async () => {
  await withPage({ answers: answers() }, "main h1", async (page) => {
    const got = await page.evaluate(async () => {
      const { bridgeOver, runtimeOver } = await import("/js/bridge.js");
      const objects = await new Promise((r) => new QWebChannel(qt.webChannelTransport, (ch) => r(ch.objects)));
      const b = bridgeOver(runtimeOver(objects));
      const seen = [];
      const offDrop = b.on("drop", (d) => seen.push(["drop", d.paths]));
      b.on("job.gone", (d) => seen.push(["gone", d.id]));
      window.fake.emit("shell:drop", { paths: ["/x"] });
      window.fake.emit("zelvo:drop", { paths: ["/never"] });
      window.fake.emit("zelvo:job.gone", { id: "j1", boxId: "b", done: true });
      offDrop();
      window.fake.emit("shell:drop", { paths: ["/after"] });
      return seen;
    });
    assert.deepEqual(got, [["drop", ["/x"]], ["gone", "j1"]]);
  });
});

test("bridge bounds: the program's end answers a call past them itself and sends it on to nobody", async () => {
  await withPage({ answers: answers({ OfferPaths: "__hold__" }) }, "main h1", async (page) => {
    const got = await page.evaluate(async () => {
      const fake = window.fake;
      const code = (p) => p.then((a) => a?.error?.code ?? "ok", (e) => "threw " + e.message);
      // What a call gave once the answers already made have come in: a
      // refusal by the program's end comes before any task runs.
      const now = (p) => Promise.race([code(p), new Promise((r) => setTimeout(() => r("not answered"), 0))]);
      const big = "/" + "a".repeat(7_000_000);
      const calls = () => fake.calls.length;
      const before = calls();
      // Two of about 7 MB fit in 16 MiB; the third does not.
      const held = [];
      for (let i = 0; i < 2; i++) held.push(code(window.zelvoBridge.call("OfferPaths", "drop", [big + i])));
      const third = await now(window.zelvoBridge.call("OfferPaths", "drop", [big + "x"]));
      const heldAfterThird = fake.heldCount("OfferPaths");
      // Small calls still fit beside them.
      const info = await code(window.zelvoBridge.call("Info"));
      // One call alone over the program's limit never crosses.
      const sizeBefore = calls();
      const huge = await now(window.zelvoBridge.call("OfferPaths", "drop", ["/" + "b".repeat(9 << 20)]));
      const hugeSent = calls() - sizeBefore;
      // An answer makes room for one more.
      fake.release("OfferPaths", { value: { id: "o1" }, error: null });
      const first = await held[0];
      const again = code(window.zelvoBridge.call("OfferPaths", "drop", [big + "y"]));
      const heldAfterRoom = fake.heldCount("OfferPaths");
      while (fake.release("OfferPaths", { value: { id: "o" }, error: null }));
      return { third, heldAfterThird, info, huge, hugeSent, first, heldAfterRoom, rest: await Promise.all([...held.slice(1), again]),
        sent: calls() - before };
    });
    assert.equal(got.third, "busy", "past 16 MiB waiting: busy at once");
    assert.equal(got.heldAfterThird, 2, "the busy call never reached the program");
    assert.equal(got.info, "ok");
    assert.equal(got.huge, "invalid_input");
    assert.equal(got.hugeSent, 0, "an over-large call never reached the program");
    assert.equal(got.first, "ok");
    assert.equal(got.heldAfterRoom, 2, "the answer made room for the next");
    assert.deepEqual(got.rest, ["ok", "ok"]);
    assert.equal(got.sent, 4, "two, Info, and the one after the answer");
  });
});

test("start: events first, then info, notices, settings, status, queue, offers; notices flashed in order", async () => {
  await withPage({ answers: answers({
    Status: reply(SIGNED_IN),
    TakeNotices: [{ level: "warning", code: "a", message: "Eerste melding." }, { level: "info", code: "b", message: "Tweede melding." }],
    Jobs: reply([job("j1", "uploading", 40, 100)]),
  }) }, "main h1", async (page, pg) => {
    await page.locator("main h1", { hasText: "Mijn pakketten" }).waitFor();
    await until(async () => (await methods(page)).includes("Offers"));
    assert.deepEqual((await methods(page)).slice(0, 7), ["Info", "TakeNotices", "Settings", "Status", "Jobs", "ListBoxes", "Offers"]);
    assert.deepEqual(await page.locator("#notices .notice p").allInnerTexts(), ["Eerste melding.", "Tweede melding."]);
    assert.equal(await page.locator("#notices .notice").first().getAttribute("class"), "notice notice-warn flash");
    assert.equal(await text(page, "#user"), "Anna de Vries (anna@zelvo.test)");
    assert.deepEqual(await page.locator("#nav button").allInnerTexts(), ["Mijn pakketten", "Wachtrij", "Instellingen", "Uitloggen"]);
    assert.equal(await text(page, "#bar-text"), "1 upload bezig (40%)");
    assert.equal(await page.locator("#bar progress").getAttribute("aria-label"), "Alle uploads: 40%");
    assert.deepEqual(pg.problems, []);
  });
});

test("the fatal error: nothing after info, only Afsluiten", async () => {
  await withPage({ answers: answers({
    Info: { version: "0.1.2", platform: "linux", dev: false, explorerMenu: false, simulate: false, fatal: { code: "internal", message: "De gegevensmap is in gebruik.", retryable: false } },
    Quit: null,
  }) }, "main h1", async (page) => {
    assert.equal(await text(page, "main h1"), "Zelvo kan niet starten");
    assert.equal(await text(page, "main .notice-error"), "De gegevensmap is in gebruik.");
    assert.deepEqual(await page.locator("main button").allInnerTexts(), ["Afsluiten"]);
    assert.deepEqual(await methods(page), ["Info"]);
    await page.getByRole("button", { name: "Afsluiten" }).click();
    await until(async () => (await methods(page)).includes("Quit"));
    assert.deepEqual(await methods(page), ["Info", "Quit"]);
  });
});

test("no runtime, or a start that fails: the window says it cannot reach the app", async () => {
  const unreachable = "Het venster kon de app niet bereiken. Sluit Zelvo af en start het opnieuw.";
  for (const scenario of [{ noTransport: true }, { answers: answers({ Settings: "__throw__" }) }]) {
    await withPage(scenario, "main h1", async (page) => {
      assert.equal(await text(page, "main h1"), "Zelvo kan niet starten");
      assert.equal(await text(page, "main .notice-error"), unreachable);
      assert.equal(await page.locator("main button").count(), 0);
    });
  }
});

test("status events: online only redraws the banner and reaches the view; another account reloads and returns to the overview", async () => {
  await withPage({ answers: answers({ Status: reply(SIGNED_IN), Jobs: { __queue__: [reply([]), reply([job("j9", "paused", 1, 2)])] } }) }, "main h1", async (page) => {
    await page.locator("main h1", { hasText: "Mijn pakketten" }).waitFor();
    await page.getByRole("button", { name: "Instellingen" }).click();
    await page.locator("main h1", { hasText: "Instellingen" }).waitFor();
    await emit(page, "zelvo:status", { ...SIGNED_IN, online: false });
    await page.locator("#banner .notice-info", { hasText: "Geen verbinding met de server. Zelvo probeert het vanzelf opnieuw; je uploads gaan daarna verder." }).waitFor();
    assert.equal(await text(page, "main h1"), "Instellingen", "the view stays");
    await emit(page, "zelvo:status", { ...SIGNED_IN, online: true, graph: "interaction" });
    await page.locator("#banner .notice-warn", { hasText: "Microsoft 365 vraagt je om je opnieuw aan te melden." }).waitFor();
    assert.equal(await page.locator("#banner .notice-info").count(), 0);
    assert.equal(await page.locator("#banner button", { hasText: "Opnieuw aanmelden" }).count(), 1);
    const jobsBefore = (await callsOf(page, "Jobs")).length;
    await emit(page, "zelvo:status", { ...SIGNED_IN, account: { email: "bob@zelvo.test", name: "bob@zelvo.test", tenantId: "t1" } });
    await page.locator("main h1", { hasText: "Mijn pakketten" }).waitFor();
    assert.equal((await callsOf(page, "Jobs")).length, jobsBefore + 1);
    assert.equal(await text(page, "#user"), "bob@zelvo.test");
    await page.locator("#bar-text", { hasText: "1 gepauzeerd" }).waitFor();
    await emit(page, "zelvo:status", SIGNED_OUT);
    await page.locator("main h1", { hasText: "Inloggen" }).waitFor();
    assert.equal(await text(page, "#user"), "");
    assert.equal(await page.locator("#bar").isHidden(), true);
    assert.equal(await page.locator("#banner").innerHTML(), "");
  });
});

test("queue bar: the last job gone hides it; focus stays on Alles pauzeren while the numbers move", async () => {
  await withPage({ answers: answers({ Status: reply(SIGNED_IN), Jobs: reply([job("j1", "uploading", 10, 100), job("j2", "paused", 0, 100)]) }) }, "main h1", async (page) => {
    await page.locator("#bar-text", { hasText: "1 upload bezig (5%) · 1 gepauzeerd" }).waitFor();
    assert.deepEqual(await page.locator("#bar button").allInnerTexts(), ["Alles pauzeren", "Alles hervatten"]);
    await page.getByRole("button", { name: "Alles pauzeren" }).focus();
    for (const sent of [30, 60, 90]) {
      await emit(page, "zelvo:totals", { active: 1, waiting: 0, paused: 1, failed: 0, sentBytes: sent, totalBytes: 200, bytesPerSecond: 5 });
      await page.locator("#bar-text", { hasText: `(${Math.floor(sent / 2)}%)` }).waitFor();
      assert.equal(await page.evaluate(() => document.activeElement.textContent), "Alles pauzeren");
    }
    assert.equal(await page.locator("#bar progress").evaluate((p) => [p.value, p.max].join("/")), "90/200");
    await page.locator("#nav").getByRole("button", { name: "Wachtrij" }).click();
    await page.locator("main h1", { hasText: "Wachtrij" }).waitFor();
    assert.deepEqual(await page.locator("#bar button").allInnerTexts(), ["Alles pauzeren", "Alles hervatten"]);
    assert.equal(await page.evaluate(() => document.activeElement.tagName), "H1", "the queue's heading has the focus");
    await page.getByRole("button", { name: "Alles pauzeren" }).click();
    await until(async () => (await methods(page)).includes("PauseAll"));
    await emit(page, "zelvo:job.gone", { id: "j1", boxId: "b1", done: true });
    await page.locator("#bar-text", { hasText: "1 gepauzeerd" }).waitFor();
    await emit(page, "zelvo:job.gone", { id: "j2", boxId: "b1", done: false });
    await page.locator("#bar").waitFor({ state: "hidden" });
    assert.equal(await page.locator("#bar").innerHTML(), "");
    assert.deepEqual(await page.locator("#nav button").allInnerTexts(), ["Mijn pakketten", "Instellingen", "Uitloggen"]);
  });
});

test("flashes: four leave the last three, each closes with its button, a drop on the overview asks for a box first", async () => {
  await withPage({ answers: answers({ Status: reply(SIGNED_IN) }) }, "main h1", async (page) => {
    await page.locator("main h1", { hasText: "Mijn pakketten" }).waitFor();
    for (const m of ["een", "twee", "drie"]) await emit(page, "zelvo:notice", { level: "error", code: "x", message: m });
    await emit(page, "shell:drop", { paths: ["/tmp/a.txt"] });
    await page.locator("#notices .notice", { hasText: "Open eerst een pakket en sleep de bestanden daarin." }).waitFor();
    assert.deepEqual(await page.locator("#notices .notice p").allInnerTexts(), ["twee", "drie", "Open eerst een pakket en sleep de bestanden daarin."]);
    assert.equal(await page.locator("#notices .notice").last().getAttribute("class"), "notice notice-warn flash");
    await page.locator("#live", { hasText: "Open eerst een pakket en sleep de bestanden daarin." }).waitFor();
    const close = page.getByRole("button", { name: "Melding sluiten" });
    assert.equal(await close.count(), 3);
    assert.equal(await close.first().innerText(), "Sluiten");
    await close.first().click();
    assert.deepEqual(await page.locator("#notices .notice p").allInnerTexts(), ["drie", "Open eerst een pakket en sleep de bestanden daarin."]);
    // A flash belongs to the view it was shown above: leaving the view takes it away.
    await page.locator("#nav").getByRole("button", { name: "Instellingen" }).click();
    await page.locator("main h1", { hasText: "Instellingen" }).waitFor();
    assert.equal(await page.locator("#notices .notice").count(), 0);
    await emit(page, "zelvo:notice", { level: "info", code: "x", message: "vier" });
    await page.locator("#notices .notice", { hasText: "vier" }).waitFor();
    await page.locator("#nav").getByRole("button", { name: "Mijn pakketten" }).click();
    await page.locator("main h1", { hasText: "Mijn pakketten" }).waitFor();
    assert.equal(await page.locator("#notices .notice").count(), 0);
  });
});

test("navigate: heading focused and announced; signed out every route but settings is the login", async () => {
  await withPage({ answers: answers() }, "main h1", async (page) => {
    assert.equal(await text(page, "main h1"), "Inloggen");
    assert.equal(await page.evaluate(() => document.activeElement.textContent), "Inloggen");
    await page.locator("#live", { hasText: "Inloggen" }).waitFor();
    assert.deepEqual(await page.locator("#nav button").allInnerTexts(), ["Instellingen"]);
    await page.getByRole("button", { name: "Instellingen" }).click();
    await page.locator("main h1", { hasText: "Instellingen" }).waitFor();
    assert.equal(await page.evaluate(() => document.activeElement.textContent), "Instellingen");
    assert.equal(await page.locator("#nav button[aria-current=page]").innerText(), "Instellingen");
    await page.getByRole("button", { name: "Terug", exact: true }).click();
    await page.locator("main h1", { hasText: "Inloggen" }).waitFor();
  });
});

test("login: connecting, then the development form when the status arrives; a half-typed address survives a status that changes nothing", async () => {
  const connecting = { ...SIGNED_OUT, authMode: "", online: false };
  await withPage({ answers: answers({ Status: reply(connecting), SignInDev: "__hold__" }) }, "main h1", async (page) => {
    await page.locator("main .notice-info", { hasText: "Verbinding maken met de server van Zelvo…" }).waitFor();
    assert.equal(await text(page, "main .hint"), "Server: http://127.0.0.1:8787");
    await emit(page, "zelvo:status", SIGNED_OUT);
    const field = page.getByLabel("E-mailadres");
    await field.waitFor();
    assert.equal(await field.getAttribute("type"), "email");
    assert.equal(await field.getAttribute("maxlength"), "254");
    await page.locator("main .notice-warn", { hasText: "Deze server staat in ontwikkelmodus" }).waitFor();
    await field.fill("anna@zel");
    await emit(page, "zelvo:status", { ...SIGNED_OUT, online: false });
    await emit(page, "zelvo:status", SIGNED_OUT);
    assert.equal(await field.inputValue(), "anna@zel");
    await field.fill("  Anna@Zelvo.test ");
    await page.getByRole("button", { name: "Inloggen", exact: true }).click();
    await until(async () => (await callsOf(page, "SignInDev")).length === 1);
    assert.deepEqual(await callsOf(page, "SignInDev"), [["Anna@Zelvo.test"]]);
    assert.equal(await page.getByRole("button", { name: "Inloggen", exact: true }).isDisabled(), true, "one sign-in at a time");
    await page.evaluate(() => { window.fake.answers.Status = { value: { ...window.__fakeScenario.answers.Status.value, authMode: "dev", online: true, account: { email: "anna@zelvo.test", name: "anna", tenantId: "t" } }, error: null }; });
    await page.evaluate(() => window.fake.release("SignInDev", { value: {}, error: null }));
    await page.locator("main h1", { hasText: "Mijn pakketten" }).waitFor();
    assert.equal(await text(page, "#user"), "anna (anna@zelvo.test)");
  });
});

test("login: a refused development sign-in shows its message; a bad address with a fixed server offers no settings", async () => {
  await withPage({ answers: answers({ SignInDev: err("invalid_input", "Vul een geldig e-mailadres in.") }) }, "main h1", async (page) => {
    await page.getByLabel("E-mailadres").fill("niet-een-adres");
    await page.getByRole("button", { name: "Inloggen", exact: true }).click();
    await page.locator("main .message .notice-error", { hasText: "Vul een geldig e-mailadres in." }).waitFor();
  });
  const invalid = (locked) => ({ ...SIGNED_OUT, authMode: "", online: false, serverLocked: locked,
    connectError: { code: "server_invalid", message: "Het adres van de server klopt niet.", retryable: false } });
  await withPage({ answers: answers({ Status: reply(invalid(true)) }) }, "main h1", async (page) => {
    await page.locator("main .notice-error", { hasText: "Het adres van de server is vastgelegd door je organisatie. Neem contact op met je beheerder." }).waitFor();
    assert.deepEqual(await page.locator("main button").allInnerTexts(), ["Opnieuw proberen"]);
  });
  await withPage({ answers: answers({ Status: reply(invalid(false)) }) }, "main h1", async (page) => {
    await page.locator("main .notice-error", { hasText: "Controleer het adres van de server bij Instellingen." }).waitFor();
    assert.deepEqual(await page.locator("main button").allInnerTexts(), ["Instellingen", "Opnieuw proberen"]);
    await page.locator("main").getByRole("button", { name: "Instellingen" }).click();
    await page.locator("main h1", { hasText: "Instellingen" }).waitFor();
  });
});

test("login: an unreachable server explains itself, and Opnieuw proberen reconnects and focuses the new body", async () => {
  const down = { ...SIGNED_OUT, authMode: "", online: false, connectError: { code: "offline", message: "De server antwoordt niet.", retryable: true } };
  await withPage({ answers: answers({ Status: { __queue__: [reply(down), reply(SIGNED_OUT)] } }) }, "main h1", async (page) => {
    await page.locator("main .notice-warn", { hasText: "De server van Zelvo is niet bereikbaar. Controleer je internetverbinding of het adres bij Instellingen. Zelvo probeert het vanzelf opnieuw." }).waitFor();
    assert.match(await text(page, "main .notice-warn"), /^De server antwoordt niet\./);
    await page.getByRole("button", { name: "Opnieuw proberen" }).click();
    await page.getByLabel("E-mailadres").waitFor();
    assert.ok((await methods(page)).includes("Reconnect"));
    assert.equal(await page.evaluate(() => document.activeElement.textContent), "Inloggen");
  });
});

test("login with Microsoft: waiting in the browser, cancel returns to the button without a message; waiting offers are counted", async () => {
  const entra = { ...SIGNED_OUT, authMode: "entra" };
  const offer = (id) => ({ id, kind: "local", origin: "shell", described: true, items: [], receivedAt: "2026-12-31T10:00:00Z" });
  await withPage({ answers: answers({ Status: reply(entra), SignIn: "__hold__", CancelSignIn: null, Offers: reply([offer("o1"), offer("o2")]) }) }, "main h1", async (page) => {
    await until(async () => (await methods(page)).includes("Offers"));
    // The first offer asks first; "Doorgaan" while signed out leads to the
    // login view, which counts both offers that wait.
    await page.locator("dialog.offer-dialog").getByRole("button", { name: "Doorgaan" }).click();
    await page.locator("main .notice-info", { hasText: "Er staan 2 aanbiedingen met bestanden klaar. Log in om verder te gaan." }).waitFor();
    // The confirmed offer waits for the sign-in, the second is not shown
    // before it. The first dialog leaves the page with its close event, a
    // task of its own that may come after the notice: wait for it to go,
    // rather than count at once.
    await page.locator("dialog").waitFor({ state: "detached" });
    await emit(page, "zelvo:offer.gone", { id: "o2" });
    await page.getByRole("button", { name: "Instellingen" }).click();
    await page.getByRole("button", { name: "Terug", exact: true }).click();
    await page.locator("main .notice-info", { hasText: "Er staat 1 aanbod met bestanden klaar. Log in om verder te gaan." }).waitFor();

    assert.equal(await text(page, "main p >> nth=1"), "Log in met je Microsoft-account van het werk. Dat gebeurt in je browser; Zelvo ziet je wachtwoord niet.");
    await page.getByRole("button", { name: "Inloggen met Microsoft" }).click();
    await page.locator("main .notice-info", { hasText: "Ga verder in je browser. Dit venster gaat vanzelf door zodra je bent ingelogd." }).waitFor();
    assert.equal(await page.evaluate(() => document.activeElement.textContent), "Annuleren");
    // While the browser is open, status events do not redraw the view.
    await emit(page, "zelvo:status", { ...entra, serverUrl: "https://elders.example" });
    assert.equal(await page.getByRole("button", { name: "Annuleren" }).count(), 1);
    await page.getByRole("button", { name: "Annuleren" }).click();
    await until(async () => (await methods(page)).includes("CancelSignIn"));
    await page.evaluate(() => window.fake.release("SignIn", { value: null, error: { code: "signin_cancelled", message: "Inloggen is afgebroken.", retryable: false } }));
    await page.getByRole("button", { name: "Inloggen met Microsoft" }).waitFor();
    assert.equal(await page.locator("main .message").innerHTML(), "");

    // Another failure is shown.
    await page.getByRole("button", { name: "Inloggen met Microsoft" }).click();
    await page.evaluate(() => window.fake.release("SignIn", { value: null, error: { code: "signin_failed", message: "Inloggen is niet gelukt.", retryable: true } }));
    await page.locator("main .message .notice-error", { hasText: "Inloggen is niet gelukt." }).waitFor();
    await page.getByRole("button", { name: "Inloggen met Microsoft" }).waitFor();
  });
});

test("settings: the address, both settings, the version, quitting", async () => {
  const saved = { explorerMenu: true, closeToTray: false, trayHintShown: false };
  await withPage({ answers: answers({
    Settings: { explorerMenu: true, closeToTray: true, trayHintShown: false },
    SaveSettings: reply(saved),
    SetServer: reply({ ...SIGNED_OUT, serverUrl: "https://zelvo.example.nl" }),
    Quit: null,
  }) }, "main h1", async (page) => {
    await page.getByRole("button", { name: "Instellingen" }).click();
    await page.locator("main h1", { hasText: "Instellingen" }).waitFor();
    assert.equal(await text(page, "#settings-version"), "Zelvo voor Linux, versie 0.1.2 (ontwikkelbuild)");
    assert.equal(await page.locator("#settings-explorer").count(), 0, "no file-manager menu setting in this build");
    assert.equal(await page.getByRole("heading", { name: "Ontwikkelmenu" }).count(), 0);
    const address = page.getByLabel("Adres van de server");
    assert.equal(await address.inputValue(), "http://127.0.0.1:8787");
    assert.deepEqual([await address.getAttribute("autocomplete"), await address.getAttribute("spellcheck")], ["off", "false"]);
    assert.match(await text(page, "#settings-server-hint"), /^Het adres van het Zelvo-portaal van je organisatie, bijvoorbeeld https:\/\/\S+\.$/);
    // What is typed, what is saved and then shown: an address without a
    // scheme is the portal over https; one with a scheme stays as typed.
    const typed = [
      ["  https://zelvo.example.nl  ", "https://zelvo.example.nl"],
      ["zelvo.example.nl", "https://zelvo.example.nl"],
      ["zelvo.example.nl:8443/pad", "https://zelvo.example.nl:8443/pad"],
      ["http://127.0.0.1:8787", "http://127.0.0.1:8787"],
    ];
    for (const [i, [input, saved]] of typed.entries()) {
      await address.fill(input);
      await page.getByRole("button", { name: "Adres opslaan" }).click();
      await page.locator("main .message .notice-ok", { hasText: "Het adres van de server is gewijzigd." }).waitFor();
      await until(async () => (await callsOf(page, "SetServer")).length === i + 1);
      assert.deepEqual((await callsOf(page, "SetServer"))[i], [saved], input);
      assert.equal(await address.inputValue(), saved);
    }

    const tray = page.getByLabel("Op de achtergrond doorwerken als ik het venster sluit");
    assert.equal(await tray.isChecked(), true);
    await tray.uncheck();
    await page.locator("main .message .notice-ok", { hasText: "De instellingen zijn bewaard." }).waitFor();
    // The file-manager setting is not shown here, so its stored value goes
    // back unchanged.
    assert.deepEqual(await callsOf(page, "SaveSettings"), [[true, false]]);
    assert.deepEqual(await page.evaluate(() => window.fake.calls.length > 0), true);

    await page.evaluate(() => { window.fake.answers.SaveSettings = { value: null, error: { code: "internal", message: "De instellingen konden niet worden bewaard.", retryable: false } }; });
    await tray.check();
    await page.locator("main .message .notice-error", { hasText: "De instellingen konden niet worden bewaard." }).waitFor();

    await page.getByRole("button", { name: "Zelvo afsluiten" }).click();
    await until(async () => (await methods(page)).includes("Quit"));
    assert.equal(await page.locator("dialog").count(), 0, "nothing running: no question");
  });
});

test("settings signed in: the address fixed, the explorer setting and the development menu when offered, quitting asks while uploads run", async () => {
  await withPage({ answers: answers({
    Info: { version: "0.1.2", platform: "darwin", dev: false, explorerMenu: true, simulate: true, fatal: null },
    Status: reply(SIGNED_IN),
    Jobs: reply([job("j1", "uploading", 1, 10), job("j2", "paused", 1, 10)]),
    Settings: { explorerMenu: false, closeToTray: true, trayHintShown: true },
    SaveSettings: reply({ explorerMenu: true, closeToTray: true, trayHintShown: true }),
    SimulateOffer: reply({ id: "o1" }),
    Quit: null,
  }) }, "main h1", async (page) => {
    await page.getByRole("button", { name: "Instellingen" }).click();
    await page.locator("main h1", { hasText: "Instellingen" }).waitFor();
    assert.equal(await text(page, "#settings-version"), "Zelvo voor macOS, versie 0.1.2");
    assert.equal(await page.getByLabel("Adres van de server").isDisabled(), true);
    assert.equal(await page.getByRole("button", { name: "Adres opslaan" }).isDisabled(), true);
    assert.equal(await text(page, "#settings-server-hint"), "Log uit om het adres te wijzigen.");
    const explorer = page.getByLabel("\"Veilig delen met Zelvo\" in het menu van de Verkenner");
    assert.equal(await explorer.isChecked(), false);
    await explorer.check();
    await page.locator("main .message .notice-ok").waitFor();
    assert.deepEqual(await callsOf(page, "SaveSettings"), [[true, true]]);
    await page.getByRole("button", { name: "Aanbod uit SharePoint (durizud://)" }).click();
    await page.getByRole("button", { name: "Aanbod uit de Verkenner" }).click();
    await until(async () => (await callsOf(page, "SimulateOffer")).length === 2);
    assert.deepEqual(await callsOf(page, "SimulateOffer"), [["durizud"], ["shell"]]);

    await page.getByRole("button", { name: "Zelvo afsluiten" }).click();
    const dlg = page.locator("dialog.dialog");
    await dlg.waitFor();
    assert.equal(await text(page, "dialog h2"), "Zelvo afsluiten?");
    assert.equal(await text(page, "dialog p"), "Er lopen nog uploads. Als je afsluit, gaan ze verder zodra je Zelvo weer opent.");
    await page.getByRole("button", { name: "Annuleren" }).click();
    await dlg.waitFor({ state: "detached" });
    assert.equal((await methods(page)).includes("Quit"), false);
    await page.getByRole("button", { name: "Zelvo afsluiten" }).click();
    await page.locator("dialog").getByRole("button", { name: "Afsluiten" }).click();
    await until(async () => (await methods(page)).includes("Quit"));
    assert.equal(await page.getByRole("button", { name: "Terug naar mijn pakketten" }).count(), 1);
  });
});

test("settings of this desktop: notifications and start at log-in shown as the program reports them, saved together, a refusal shown", async () => {
  await withPage({ answers: answers({
    Info: { version: "0.1.2", platform: "linux", dev: true, explorerMenu: false, simulate: false, fatal: null, autostart: true },
    DesktopSettings: { notifications: true, autostart: true },
    SaveDesktopSettings: reply({ notifications: false, autostart: true }),
  }) }, "main h1", async (page) => {
    await page.getByRole("button", { name: "Instellingen" }).click();
    await page.locator("main h1", { hasText: "Instellingen" }).waitFor();
    const notify = page.getByLabel("Meldingen tonen");
    const autostart = page.getByLabel("Zelvo starten bij het inloggen");
    await until(async () => !(await notify.isDisabled()));
    assert.deepEqual([await notify.isChecked(), await autostart.isChecked()], [true, true]);
    await notify.uncheck();
    await page.locator("main .message .notice-ok", { hasText: "De instellingen zijn bewaard." }).waitFor();
    assert.deepEqual(await callsOf(page, "SaveDesktopSettings"), [[false, true]]);

    // Refused: the message, and the boxes back as the program has them.
    await page.evaluate(() => {
      window.fake.answers.SaveDesktopSettings = { value: null, error: { code: "internal", message: "Starten bij het inloggen kon niet worden aangepast.", retryable: false } };
      window.fake.answers.DesktopSettings = { notifications: false, autostart: true };
    });
    // A click, not uncheck(): the refusal puts the box back, and on a busy
    // machine it may do so before uncheck() looks whether the click took.
    await autostart.click();
    await page.locator("main .message .notice-error", { hasText: "Starten bij het inloggen kon niet worden aangepast." }).waitFor();
    await until(async () => await autostart.isChecked());
    assert.deepEqual((await callsOf(page, "SaveDesktopSettings"))[1], [false, false]);
  });
  // Without an autostart folder the setting is not offered.
  await withPage({ answers: answers() }, "main h1", async (page) => {
    await page.getByRole("button", { name: "Instellingen" }).click();
    await page.locator("main h1", { hasText: "Instellingen" }).waitFor();
    await page.getByLabel("Meldingen tonen").waitFor();
    assert.equal(await page.locator("#settings-autostart").count(), 0);
  });
});

test("settings: only paused uploads quit without asking", async () => {
  await withPage({ answers: answers({ Status: reply(SIGNED_IN), Jobs: reply([job("j2", "paused", 1, 10)]), Quit: null }) }, "main h1", async (page) => {
    await page.getByRole("button", { name: "Instellingen" }).click();
    await page.getByRole("button", { name: "Zelvo afsluiten" }).click();
    await until(async () => (await methods(page)).includes("Quit"));
    assert.equal(await page.locator("dialog").count(), 0);
  });
});

test("header: one row of menu and one of uploads at every width, a fifth of the window at the smallest, one way to the queue", async () => {
  const jobs = [job("j1", "uploading", 30 << 20, 100 << 20), job("j2", "waiting", 0, 10, { wait: "offline" }), job("j3", "paused", 1, 10),
    job("j4", "failed", 0, 10, { error: { code: "x", message: "Het bestand is gewijzigd.", retryable: false } })];
  const long = { ...ANNA, name: "Anna-Maria de Vries-van den Berg", email: "anna-maria.de.vries@een-lange-organisatienaam.example" };
  await withPage({ answers: answers({ Status: reply({ ...SIGNED_IN, account: long }), Jobs: reply(jobs) }) }, "main h1", async (page) => {
    await page.locator("#bar-text", { hasText: /^1 upload bezig \(29%\) · 1 wacht · 1 gepauzeerd · 1 vraagt aandacht$/ }).waitFor();
    const measure = () => page.evaluate(() => {
      const rows = (sel) => new Set([...document.querySelectorAll(sel)].map((e) => Math.round(e.getBoundingClientRect().top))).size;
      const line = (e) => parseFloat(getComputedStyle(e).lineHeight);
      const text = document.getElementById("bar-text");
      const visible = (e) => e.getBoundingClientRect().width > 1;
      return {
        header: document.querySelector("header.top").getBoundingClientRect().height,
        menuRows: rows("#nav button"),
        brandBesideMenu: Math.abs(document.querySelector(".brand-tile").getBoundingClientRect().top - document.querySelector("#nav").getBoundingClientRect().top) < 40,
        besideLine: [...document.querySelectorAll("#bar .bar-actions button")].every((b) => {
          const r = b.getBoundingClientRect();
          const t = text.getBoundingClientRect();
          return r.top < t.bottom && r.bottom > t.top;
        }),
        textLines: Math.round(text.getBoundingClientRect().height / line(text)),
        names: [...document.querySelectorAll("header button")].map((b) => b.getAttribute("aria-label") || b.textContent),
        account: visible(document.getElementById("user")) ? document.getElementById("user").textContent : "",
        signOutTitle: [...document.querySelectorAll("#nav button")].at(-1).title,
        width: document.documentElement.scrollWidth,
      };
    });
    const names = ["Mijn pakketten", "Wachtrij", "Instellingen", "Uitloggen", "Alles pauzeren", "Alles hervatten"];
    const who = `${long.name} (${long.email})`;
    for (const [w, h] of [[980, 740], [720, 600], [560, 480]]) {
      await page.setViewportSize({ width: w, height: h });
      const m = await measure();
      const at = `${w}x${h}: ${JSON.stringify(m)}`;
      assert.deepEqual(m.names, names, at);
      assert.equal(m.menuRows, 1, `the menu in one row at ${at}`);
      assert.ok(m.brandBesideMenu, `brand and menu share a row at ${at}`);
      if (w > 560) assert.equal(m.textLines, 1, `the uploads' line does not wrap at ${at}`);
      assert.ok(m.width <= w, at);
      assert.equal(m.signOutTitle, `Ingelogd als ${who}`);
      if (w === 980) assert.equal(m.account, who, "the account is shown in a full window");
      if (w === 560) {
        assert.ok(m.besideLine, `the upload buttons beside their line at ${at}`);
        assert.ok(m.header <= h / 5, `the header takes at most a fifth of the window at ${at}`);
      }
    }
    await page.setViewportSize({ width: 980, height: 740 });
  });
});
