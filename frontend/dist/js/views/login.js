// The login view: follows the engine's connection state, explains what
// stands in the way, and signs in (in the browser, or with an e-mail address
// alone against a service in development mode).
import { el, fill, button, notice, errorMessage, codeOf, viewLife } from "../dom.js";
import { plural } from "../format.js";

// Connection errors that retrying cannot fix: a wrong address, or a build
// that refuses this server.
const NEEDS_SETTINGS = new Set(["server_invalid", "dev_refused"]);

function shapeOf(s) {
  const e = s?.connectError;
  return JSON.stringify([s?.authMode ?? null, s?.serverUrl ?? null, s?.serverLocked ?? null, e?.code ?? null, e?.message ?? null]);
}

export function renderLogin(app, main, waiting) {
  let busy = false;
  let shape = null;
  const life = viewLife();
  const message = el("div", { class: "message" });
  const body = el("div", { class: "login-body" });
  const hint = el("p", { class: "hint" });

  const showError = (err) => {
    if (!life.alive()) return;
    if (codeOf(err) === "signin_cancelled") message.replaceChildren();
    else fill(message, notice("error", el("p", {}, errorMessage(err))));
  };
  const clearMessage = () => message.replaceChildren();

  const retry = () => button("Opnieuw proberen", "primary", async () => {
    clearMessage();
    try {
      await app.bridge.reconnect();
      await app.refreshStatus();
    } catch (err) {
      showError(err);
    }
    if (!life.alive()) return;
    draw();
    body.querySelector("button")?.focus();
  }, showError);

  const devForm = () => {
    const input = el("input", { id: "login-email", type: "email", name: "email", maxlength: "254", autocomplete: "email", required: "" });
    const submit = el("button", { type: "submit", class: "primary" }, "Inloggen");
    const form = el("form", { class: "form", novalidate: "" },
      notice("warn", el("p", {}, "Deze server staat in ontwikkelmodus: inloggen gaat met alleen een e-mailadres. Niet voor echte gegevens.")),
      el("div", { class: "field" }, el("label", { for: "login-email" }, "E-mailadres"), input),
      el("div", { class: "actions" }, submit));
    form.addEventListener("submit", async (ev) => {
      ev.preventDefault();
      if (submit.disabled) return;
      clearMessage();
      submit.disabled = true;
      try {
        await app.bridge.signInDev(input.value.trim());
        await app.refreshStatus();
      } catch (err) {
        showError(err);
      } finally {
        submit.disabled = false;
      }
    });
    return form;
  };

  const entra = () => {
    const start = button("Inloggen met Microsoft", "primary", async () => {
      busy = true;
      clearMessage();
      const cancel = button("Annuleren", "secondary", () => app.bridge.cancelSignIn(), showError);
      fill(body, notice("info", el("p", {}, "Ga verder in je browser. Dit venster gaat vanzelf door zodra je bent ingelogd."), cancel));
      cancel.focus();
      try {
        await app.bridge.signIn();
        busy = false;
        await app.refreshStatus();
      } catch (err) {
        busy = false;
        if (!life.alive()) return;
        draw();
        showError(err);
      }
    }, showError);
    return [el("p", {}, "Log in met je Microsoft-account van het werk. Dat gebeurt in je browser; Zelvo ziet je wachtwoord niet."),
      el("div", { class: "actions" }, start)];
  };

  const draw = () => {
    const s = app.status;
    shape = shapeOf(s);
    fill(hint, "Server: " + (s?.serverUrl || ""));
    if (!s || !s.authMode) {
      const e = s?.connectError;
      if (!e) {
        fill(body, notice("info", el("p", {}, "Verbinding maken met de server van Zelvo…")), el("div", { class: "actions" }, retry()));
      } else if (NEEDS_SETTINGS.has(e.code)) {
        fill(body,
          notice("error", el("p", {}, e.message),
            el("p", {}, s.serverLocked
              ? "Het adres van de server is vastgelegd door je organisatie. Neem contact op met je beheerder."
              : "Controleer het adres van de server bij Instellingen.")),
          el("div", { class: "actions" },
            s.serverLocked ? null : button("Instellingen", "primary", () => app.navigate({ name: "settings" }), showError),
            retry()));
      } else {
        fill(body,
          notice("warn", el("p", {}, e.message),
            el("p", {}, e.retryable
              ? "De server van Zelvo is niet bereikbaar. Controleer je internetverbinding of het adres bij Instellingen. Zelvo probeert het vanzelf opnieuw."
              : "Verbinden met de server van Zelvo lukt niet.")),
          el("div", { class: "actions" }, retry()));
      }
    } else if (s.authMode === "dev") {
      fill(body, devForm());
    } else {
      fill(body, entra());
    }
  };

  fill(main,
    el("h1", {}, "Inloggen"),
    waiting > 0
      ? notice("info", el("p", {}, `Er ${waiting === 1 ? "staat" : "staan"} ${plural(waiting, "aanbod", "aanbiedingen")} met bestanden klaar. Log in om verder te gaan.`))
      : null,
    message,
    body,
    hint);
  draw();

  return {
    onStatus(s) {
      if (busy || shapeOf(s) === shape) return;
      clearMessage();
      draw();
    },
    dispose: life.dispose,
  };
}
