// The application object: the page's state, the engine's events, the
// fixed parts of the page (header, banner, queue bar, notices, live region)
// and the switch between views.
//
// A view is drawn by its render function (renderX(app, main, ...)), which
// fills `main` and returns its hooks, every one optional:
//   dispose()       the user left the view; nothing it started may draw
//                   any more (viewLife in dom.js keeps that flag)
//   onJob(job)      an upload changed ("job" event)
//   onJobGone(g)    an upload ended or was removed ({id, done})
//   onBoxes(boxId)  a box changed; "" when the list as a whole did
//   onDrop(paths)   files were dropped on the window; without this hook
//                   the app asks the user to open a box first
//   onStatus(s)     the engine's status changed (server, account, online)
// The app calls them on the page's one thread, only while the view is the
// current one, and calls dispose exactly once, before the next view draws.
import { el, fill, byId, button, notice, progress, setProgress, announce, errorMessage, codeOf, icon, unpane } from "./dom.js";
import { totalsLabel, percent, OFFLINE_TEXT, REAUTH_TEXT } from "./format.js";
import { OfferFlow } from "./views/offer.js";
import { renderLogin } from "./views/login.js";
import { renderSettings } from "./views/settings.js";
import { renderOverview } from "./views/overview.js";
import { renderNewBox } from "./views/newbox.js";
import { renderDetail } from "./views/detail.js";
import { renderQueue } from "./views/queue.js";

const ZERO_TOTALS = Object.freeze({ active: 0, waiting: 0, paused: 0, failed: 0, sentBytes: 0, totalBytes: 0, bytesPerSecond: 0 });

export function totalsOf(jobs) {
  const t = { ...ZERO_TOTALS };
  for (const j of jobs) {
    switch (j.state) {
      case "waiting": t.waiting++; break;
      case "paused": t.paused++; break;
      case "failed": t.failed++; break;
      case "done": break;
      default: t.active++;
    }
    t.sentBytes += Number(j.sentBytes) || 0;
    t.totalBytes += Number(j.size) || 0;
  }
  return t;
}

export function drawFatal(main, message, onQuit) {
  fill(main,
    el("h1", { tabindex: "-1" }, "Zelvo kan niet starten"),
    notice("error", el("p", {}, message)),
    onQuit ? el("p", {}, button("Afsluiten", "primary", onQuit, () => {})) : null);
}

export class App {
  constructor(bridge) {
    this.bridge = bridge;
    this.info = { version: "", platform: "", dev: false, explorerMenu: false, simulate: false, fatal: null };
    this.status = null;
    this.retryNote = "";  // what the banner's "try now" found, until the service answers
    this.settings = { explorerMenu: true, closeToTray: true, trayHintShown: false };
    this.jobs = new Map();
    this.totals = { ...ZERO_TOTALS };
    this.keysCleaned = false;
    this.route = { name: "overview" };
    this.started = false;
    this.view = {};
    this.offers = new OfferFlow(this);
    this.barShape = null;
    // Views drawn so far: a flash belongs to the view it was shown above
    // (those of the start to the first view) and goes when the user leaves it.
    this.viewSerial = 0;
    this.main = byId("app");
  }

  signedIn() {
    return !!this.status?.account;
  }

  totalsOf(jobs) {
    return totalsOf(jobs);
  }

  async start() {
    const b = this.bridge;
    b.on("status", (s) => { this.applyStatus(s); });
    b.on("job", (j) => {
      const had = this.jobs.size;
      this.jobs.set(j.id, j);
      if (this.started && had === 0) this.drawHeader();
      this.view.onJob?.(j);
    });
    b.on("job.gone", (g) => {
      this.jobs.delete(g.id);
      this.takeTotals(totalsOf(this.jobs.values()));
      if (this.started && this.jobs.size === 0) this.drawHeader();
      this.view.onJobGone?.(g);
    });
    b.on("totals", (t) => this.takeTotals(t));
    b.on("boxes", (c) => this.view.onBoxes?.(c?.boxId ?? ""));
    b.on("offer", (o) => this.offers.add(o));
    b.on("offer.gone", (g) => this.offers.remove(g?.id));
    b.on("notice", (n) => this.notify(n));
    // A desktop notification's "Openen": the box it was about.
    // A page that was loaded behind a hidden window may still be starting:
    // the box opens once it has.
    b.on("open", (o) => {
      if (typeof o?.boxId !== "string" || !o.boxId) return;
      this.pendingOpen = o.boxId;
      if (this.started && this.signedIn()) this.navigate(this.landing());
    });
    b.on("drop", (d) => {
      const paths = Array.isArray(d?.paths) ? d.paths : [];
      if (this.view.onDrop) this.view.onDrop(paths);
      else this.flash("warn", "Open eerst een pakket en sleep de bestanden daarin.");
    });

    // Loaded for a notification's "Openen" (the program's own address).
    const asked = new URLSearchParams(location.search).get("open");
    if (asked) this.pendingOpen = asked;
    this.info = await b.info();
    this.onInfo?.(this.info);
    if (this.info?.fatal) {
      drawFatal(this.main, this.info.fatal.message, () => b.quit());
      return;
    }
    for (const n of await b.takeNotices()) this.notify(n);
    this.settings = await b.settings();
    this.status = await b.status();
    await this.loadQueue();
    this.started = true;
    this.drawChrome();
    this.navigate(this.landing());
    for (const o of await b.offers()) this.offers.add(o);
    this.offers.resume();
  }

  async loadQueue() {
    this.jobs.clear();
    if (this.signedIn()) {
      for (const j of await this.bridge.jobs()) this.jobs.set(j.id, j);
    }
    this.totals = totalsOf(this.jobs.values());
    if (this.started) this.drawChrome();
  }

  async refreshStatus() {
    const s = await this.bridge.status();
    await this.applyStatus(s);
    return s;
  }

  async applyStatus(s) {
    const wasIn = this.signedIn();
    const oldEmail = this.status?.account?.email ?? "";
    this.status = s;
    if (!this.started) return;
    this.drawChrome();
    const email = s?.account?.email ?? "";
    if (wasIn !== this.signedIn() || oldEmail !== email) {
      this.keysCleaned = false;
      await this.loadQueue().catch(() => {});
      this.navigate(this.landing());
      if (this.signedIn()) this.offers.resume();
      return;
    }
    this.view.onStatus?.(s);
  }

  // Where the page goes after its start or a sign-in: the box a
  // notification asked for, once, else the overview.
  landing() {
    const id = this.pendingOpen;
    if (!id || !this.signedIn()) return { name: "overview" };
    this.pendingOpen = null;
    return { name: "box", id };
  }

  takeTotals(t) {
    this.totals = { ...ZERO_TOTALS, ...t };
    if (this.started) this.drawBar();
  }

  navigate(route) {
    try {
      this.view.dispose?.();
    } catch (err) {
      console.error(err);
    }
    this.view = {};
    this.route = route;
    this.main.replaceChildren();
    unpane(this.main);
    this.viewSerial++;
    for (const f of [...byId("notices").children]) {
      if (Number(f.dataset.view) < this.viewSerial) f.remove();
    }
    let hooks;
    if (!this.signedIn() && route.name !== "settings") {
      hooks = renderLogin(this, this.main, this.offers.count());
    } else {
      switch (route.name) {
        case "new": hooks = renderNewBox(this, this.main); break;
        case "box": hooks = renderDetail(this, this.main, route.id); break;
        case "queue": hooks = renderQueue(this, this.main); break;
        case "settings": hooks = renderSettings(this, this.main); break;
        default: hooks = renderOverview(this, this.main);
      }
    }
    this.view = hooks ?? {};
    this.drawChrome();
    const h = this.main.querySelector("h1, h2");
    if (h) {
      if (!h.hasAttribute("tabindex")) h.setAttribute("tabindex", "-1");
      h.focus();
      announce(h.textContent);
    }
  }

  notify(n) {
    const kind = n?.level === "error" ? "error" : n?.level === "warning" ? "warn" : "info";
    this.flash(kind, String(n?.message ?? ""));
  }

  flash(kind, message) {
    const box = byId("notices");
    let item;
    const close = button("Sluiten", "small secondary", () => item.remove());
    close.setAttribute("aria-label", "Melding sluiten");
    item = notice(kind, el("p", {}, message), close);
    item.classList.add("flash");
    item.dataset.view = String(Math.max(1, this.viewSerial));
    box.append(item);
    while (box.children.length > 3) box.firstElementChild.remove();
    announce(message);
  }

  drawChrome() {
    this.drawHeader();
    this.drawBanner();
    this.drawBar();
  }

  drawHeader() {
    const acc = this.status?.account;
    let who = "";
    if (acc) who = acc.name && acc.name !== acc.email ? `${acc.name} (${acc.email})` : acc.email;
    fill(byId("user"), who);
    byId("user").title = who;
    const onError = (err) => this.flash("error", errorMessage(err));
    const item = (label, route) => {
      const b = button(label, "small nav-item", () => this.navigate(route), onError);
      if (this.route?.name === route.name) b.setAttribute("aria-current", "page");
      return b;
    };
    const signedIn = this.signedIn();
    // A narrow window has no room for the account beside the menu; the
    // sign-out button then tells whose session it ends.
    const signOut = button("Uitloggen", "small nav-item", () => this.bridge.signOut(), onError);
    signOut.title = `Ingelogd als ${who}`;
    fill(byId("nav"),
      signedIn ? item("Mijn pakketten", { name: "overview" }) : null,
      signedIn && this.jobs.size > 0 ? item("Wachtrij", { name: "queue" }) : null,
      item("Instellingen", { name: "settings" }),
      signedIn ? signOut : null);
  }

  drawBanner() {
    const banner = byId("banner");
    const s = this.status;
    if (s?.online) this.retryNote = "";
    if (!this.signedIn()) {
      banner.replaceChildren();
      return;
    }
    fill(banner,
      !s.online ? this.offlineNotice() : null,
      s.graph === "interaction"
        ? notice("warn",
          el("p", {}, REAUTH_TEXT),
          button("Opnieuw aanmelden", "small", () => this.bridge.reauthenticate(), (err) => {
            if (codeOf(err) !== "signin_cancelled") this.flash("error", errorMessage(err));
          }))
        : null);
  }

  // The banner while the service does not answer. The program keeps trying
  // by itself and the banner goes with the status that says it answered;
  // the button asks at once, and says so when that fails too.
  offlineNotice() {
    const again = button("Nu opnieuw proberen", "small", async () => {
      this.retryNote = "";
      const s = await this.bridge.reconnect();
      if (!s?.online) this.retryNote = "Nog steeds geen verbinding. Zelvo blijft het vanzelf proberen.";
      await this.applyStatus(s);
      byId("banner").querySelector("button")?.focus();
    }, (err) => {
      this.retryNote = errorMessage(err);
      this.drawBanner();
    });
    return notice("info",
      el("p", {}, `${OFFLINE_TEXT} Zelvo probeert het vanzelf opnieuw; je uploads gaan daarna verder.`),
      el("p", {}, again),
      this.retryNote ? el("p", { class: "notice-detail", role: "status" }, this.retryNote) : null);
  }

  drawBar() {
    const bar = byId("bar");
    const t = this.totals;
    const label = this.signedIn() ? totalsLabel(t) : "";
    if (!label) {
      bar.hidden = true;
      bar.replaceChildren();
      this.barShape = null;
      return;
    }
    const busy = t.active + t.waiting > 0;
    const paused = t.paused > 0;
    const shape = `${busy}/${paused}`;
    const pct = percent(t.sentBytes, t.totalBytes);
    bar.hidden = false;
    if (shape === this.barShape) {
      fill(bar.querySelector("#bar-text"), label);
      const p = bar.querySelector("progress");
      setProgress(p, t.sentBytes, t.totalBytes);
      p.setAttribute("aria-label", `Alle uploads: ${pct}%`);
      return;
    }
    this.barShape = shape;
    const onError = (err) => this.flash("error", errorMessage(err));
    // The queue itself is in the menu; in a narrow window the two buttons
    // keep only their icons (and their names).
    const act = (label, name, call) => {
      const b = button("", "small bar-button", call, onError);
      b.setAttribute("aria-label", label);
      fill(b, icon(name), el("span", { class: "bar-label" }, label));
      return b;
    };
    fill(bar,
      el("div", { class: "bar-status" },
        el("p", { id: "bar-text" }, label),
        progress(`Alle uploads: ${pct}%`, t.sentBytes, t.totalBytes)),
      el("div", { class: "bar-actions" },
        busy ? act("Alles pauzeren", "pause", () => this.bridge.pauseAll()) : null,
        paused ? act("Alles hervatten", "play", () => this.bridge.resumeAll()) : null));
  }
}
