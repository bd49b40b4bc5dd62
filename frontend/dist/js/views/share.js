// The share dialog: brings the link to the recipient (mail, clipboard, or
// shown), then takes the key out of the key store. The link enters the
// page only when the user asks to see it.
import { el, fill, button, notice, openDialog, confirmDialog, errorMessage, codeOf } from "../dom.js";

// Why the mail button is missing, so that the user knows what would bring it.
function noMailReason(graph) {
  const why = graph === "interaction"
    ? "Mailen kan pas als je opnieuw bij Microsoft 365 bent aangemeld."
    : "Mailen kan pas als Microsoft 365 is gekoppeld.";
  return `${why} Kopieer de link en verstuur hem zelf.`;
}

export async function openShareDialog(app, boxId, recipient) {
  const canMail = app.status?.graph === "ok";
  const message = el("div", { class: "message", "aria-live": "polite" });
  const linkArea = el("div", { class: "share-link" });
  const say = (kind, text) => fill(message, notice(kind, el("p", {}, text)));
  const fail = (err) => say("error", errorMessage(err));

  const mail = canMail
    ? button("Mail versturen", "primary", async () => {
      await app.bridge.sendShareMail(boxId, recipient);
      say("ok", `De link is gemaild naar ${recipient}.`);
    }, fail)
    : null;
  const copy = button("Link kopiëren", canMail ? "" : "primary", async () => {
    await app.bridge.copyShareLink(boxId);
    say("ok", "De link staat op het klembord. Plak hem in een bericht aan de ontvanger.");
  }, fail);
  const show = button("Link tonen", "", async () => {
    const link = await app.bridge.shareLink(boxId);
    const id = `share-link-${boxId}`;
    const input = el("input", { id, type: "text", readonly: "", spellcheck: "false" });
    input.value = String(link ?? "");
    fill(linkArea, el("div", { class: "field" }, el("label", { for: id }, "Link voor de ontvanger"), input));
    input.focus();
    input.select();
  }, fail);

  let dlg;
  const done = button("Klaar", "primary", async () => {
    message.replaceChildren();
    try {
      await app.bridge.finishShare(boxId, false);
    } catch (err) {
      if (codeOf(err) !== "share_unconfirmed") throw err;
      const sure = await confirmDialog("Afronden zonder de link?",
        "Je hebt de link nog niet verstuurd, gekopieerd of bekeken. Na het afronden is hij niet meer op te vragen en kan de ontvanger het pakket niet openen.",
        "Toch afronden", true, () => app.bridge.finishShare(boxId, true));
      if (!sure) {
        done.focus();
        return;
      }
    }
    dlg.close();
  }, fail);

  dlg = openDialog("Het pakket is gedeeld",
    el("p", {}, `De ontvanger (${recipient}) heeft de link nodig om de bestanden op te halen. In de link zit de sleutel: stuur hem alleen naar de ontvanger.`),
    canMail ? null : el("p", { class: "hint" }, noMailReason(app.status?.graph)),
    el("div", { class: "actions share-actions" }, mail, copy, show),
    linkArea,
    message,
    el("p", { class: "hint" }, "Kies \"Klaar\" als de link onderweg is. Zelvo haalt de sleutel dan uit je sleutelopslag; daarna is de link niet meer op te vragen."),
    el("div", { class: "actions" }, done));
  dlg.element.classList.add("share-dialog");
  await dlg.closed;
  // The link must not stay behind in the page.
  linkArea.replaceChildren();
}
