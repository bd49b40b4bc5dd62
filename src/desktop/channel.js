// The program's end of the page's bridge. It runs in a script world of its
// own, beside the page's scripts and out of their reach: only here is the
// web channel's transport present. The page and this script share the
// document and speak through events on it, each detail one string:
//
//   zelvo-bridge-hello   page: is anyone there? answered at once with
//   zelvo-bridge-here
//   zelvo-bridge-call    page: "<id> <method> <argsJSON>"; refused
//                        (preventDefault) when it cannot be sent at all
//   zelvo-bridge-reply   here: "<id> <answer JSON>"
//   zelvo-bridge-event   here: "<name> <data JSON>"
//
// Whatever the page sends waits in this process until the program answers,
// so the bounds hold here, before anything crosses: one call's arguments at
// most kMaxCall characters, the calls not yet answered at most kMaxHeld
// characters together and at most kMaxHeldCalls in number (an empty call
// costs no characters but still an entry); past any a call is answered at
// once and sent on to nobody. The host puts the web channel's own script before this one and
// defines ZELVO_ORIGIN: on any other address the bridge stays shut.
(() => {
  "use strict";
  /* global ZELVO_ORIGIN, QWebChannel, qt */
  if (!location.href.startsWith(ZELVO_ORIGIN + "/")) return;
  // The program refuses arguments past 8 MiB of UTF-8, and UTF-8 never has
  // fewer bytes than a string has characters: longer is refused for sure.
  const kMaxCall = 8 << 20;
  // Two calls of the largest arguments: the program holds several copies
  // of a call while it takes it in, so this is what bounds its memory.
  const kMaxHeld = 16 << 20;
  // As many calls as the program takes in before it answers "busy".
  const kMaxHeldCalls = 1024;
  const doc = document;
  const held = new Map(); // id of a call sent and not yet answered -> its size
  let heldSize = 0;
  let zelvo = null;
  const early = []; // calls made before the channel is up: [id, method, args]

  const tell = (type, detail) => doc.dispatchEvent(new CustomEvent(type, { detail }));
  const answer = (id, json) => tell("zelvo-bridge-reply", id + " " + json);
  const refuse = (id, code, message, retryable) =>
    answer(id, JSON.stringify({ value: null, error: { code, message, retryable } }));
  const release = (id) => {
    const size = held.get(id);
    if (size === undefined) return false;
    held.delete(id);
    heldSize -= size;
    return true;
  };

  doc.addEventListener("zelvo-bridge-hello", () => tell("zelvo-bridge-here", ""));
  doc.addEventListener("zelvo-bridge-call", (e) => {
    const text = e.detail;
    if (typeof text !== "string") return;
    const a = text.indexOf(" ");
    const b = a < 0 ? -1 : text.indexOf(" ", a + 1);
    const id = Number(text.slice(0, a));
    if (a < 1 || b < 0 || !Number.isSafeInteger(id) || held.has(id)) {
      e.preventDefault();
      return;
    }
    const method = text.slice(a + 1, b);
    const argsSize = text.length - b - 1;
    if (argsSize > kMaxCall) {
      refuse(id, "invalid_input", `De argumenten van ${method.slice(0, 64)} zijn te groot.`, false);
      return;
    }
    const size = method.length + argsSize;
    if (heldSize + size > kMaxHeld || held.size >= kMaxHeldCalls) {
      refuse(id, "busy", "Zelvo heeft het even te druk. Probeer het zo opnieuw.", true);
      return;
    }
    const args = text.slice(b + 1);
    if (!zelvo) {
      held.set(id, size);
      heldSize += size;
      early.push([id, method, args]);
      return;
    }
    try {
      zelvo.call(id, method, args);
    } catch {
      e.preventDefault();
      return;
    }
    held.set(id, size);
    heldSize += size;
  });

  new QWebChannel(qt.webChannelTransport, (channel) => {
    const obj = channel.objects.zelvo;
    obj.reply.connect((id, json) => {
      if (release(id)) answer(id, json);
    });
    obj.event.connect((name, json) => tell("zelvo-bridge-event", name + " " + json));
    zelvo = obj;
    for (const [id, method, args] of early.splice(0)) {
      try {
        zelvo.call(id, method, args);
      } catch {
        release(id);
        refuse(id, "internal", "Zelvo reageert niet. Start de app opnieuw.", false);
      }
    }
  });
})();
