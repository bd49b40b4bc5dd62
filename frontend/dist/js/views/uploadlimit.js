// The settings' block for the upload limit: off, or at most so many Mbit/s
// for all uploads together. Megabits per second because that is how
// connections are sold and measured (the subscription, a speed test, the
// desktop's network settings), so a user can take half of what the uplink
// gives without converting. The program keeps kilobits, so that a limit
// like 2,5 Mbit/s stays exact.
import { el, button } from "../dom.js";

const DEFAULT_MBIT = 10;

// "2,5" or "2.5" as 2500 kbit/s; NaN for anything else.
export function kbitOf(text) {
  const t = String(text).trim().replace(",", ".");
  if (!/^\d+(\.\d{1,3})?$/.test(t)) return NaN;
  return Math.round(Number(t) * 1000);
}

// 2500 kbit/s as "2,5".
export function mbitText(kbit) {
  return String(kbit / 1000).replace(".", ",");
}

export function uploadLimitSection(app, say, fail) {
  const on = el("input", { id: "settings-limit", type: "checkbox", "aria-describedby": "settings-limit-hint" });
  const rate = el("input", {
    id: "settings-limit-rate", type: "text", inputmode: "decimal", autocomplete: "off", spellcheck: "false",
    "aria-describedby": "settings-limit-rate-hint",
  });
  let saved = 0;
  const show = (kbit) => {
    saved = kbit;
    on.checked = kbit > 0;
    rate.value = mbitText(kbit > 0 ? kbit : DEFAULT_MBIT * 1000);
    rate.disabled = !on.checked;
    store.disabled = !on.checked;
  };
  const save = async (kbit) => {
    const got = await app.bridge.setUploadLimit(String(kbit));
    show(got);
    say("ok", got > 0 ? `Uploads gaan nu samen met hoogstens ${mbitText(got)} Mbit/s.` : "Uploads gaan weer zo snel als de verbinding toelaat.");
  };
  const store = button("Snelheid opslaan", "secondary", async () => {
    const kbit = kbitOf(rate.value);
    if (!(kbit >= 10 && kbit <= 100000000)) {
      say("error", "Vul een snelheid in van 0,01 tot 100.000 Mbit/s.");
      rate.focus();
      return;
    }
    await save(kbit);
  }, fail);
  on.addEventListener("change", () => {
    const kbit = on.checked ? kbitOf(rate.value) : 0;
    save(Number.isNaN(kbit) ? DEFAULT_MBIT * 1000 : kbit).catch((err) => {
      show(saved);
      fail(err);
    });
  });
  show(0);
  app.bridge.uploadLimit().then(show, fail);

  return el("section", { class: "section", "aria-labelledby": "settings-uploads" },
    el("h2", { id: "settings-uploads" }, "Uploads"),
    el("div", { class: "check" }, on,
      el("div", {},
        el("label", { for: "settings-limit" }, "Uploadsnelheid beperken"),
        el("p", { id: "settings-limit-hint", class: "hint" },
          "Voor alle uploads samen, zodat een videogesprek of ander verkeer ruimte houdt."))),
    el("div", { class: "field" },
      el("label", { for: "settings-limit-rate" }, "Hoogstens, in Mbit/s"),
      el("div", { class: "inline" }, rate, store),
      el("p", { id: "settings-limit-rate-hint", class: "hint" },
        "In megabit per seconde, zoals de snelheid van je internetverbinding. Een wijziging geldt meteen, ook voor uploads die al lopen.")));
}
