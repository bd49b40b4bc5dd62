// The bridge to the program: the only module that touches the window
// shell's runtime. The program's end of it runs in a script world of its
// own that the page's scripts cannot reach; the two speak through events on
// the document (see objectsOverEvents). Its object "zelvo" takes
// call(id, method, argsJSON) and answers with the signal reply(id, json);
// events arrive as the signal event(name, json).

const SERVICE = "zelvo";

export class CoreError extends Error {
  constructor(code, message, retryable) {
    super(message);
    this.name = "CoreError";
    this.code = code;
    this.retryable = !!retryable;
  }

  static from(e) {
    return new CoreError(String(e?.code ?? "internal"), String(e?.message ?? "Er ging iets mis. Probeer het opnieuw."), !!e?.retryable);
  }
}

const NOT_ANSWERING = () => new CoreError("internal", "Zelvo reageert niet. Start de app opnieuw.", false);
const UNEXPECTED = () => new CoreError("internal", "Onverwacht antwoord van Zelvo.", false);

// The program's objects over the document's events, in the shape the web
// channel gives them ({zelvo: {call, reply, event}}); null when nothing
// answers, outside the program. Every detail is one string: a call is
// "<id> <method> <argsJSON>", a reply "<id> <json>", an event "<name> <json>".
// A call the program's end cannot send at all is refused by it
// (preventDefault) and throws here.
export function objectsOverEvents(doc = document) {
  let here = false;
  const present = () => { here = true; };
  doc.addEventListener("zelvo-bridge-here", present);
  doc.dispatchEvent(new CustomEvent("zelvo-bridge-hello"));
  doc.removeEventListener("zelvo-bridge-here", present);
  if (!here) return null;
  const signal = (type) => {
    const handlers = [];
    doc.addEventListener(type, (e) => {
      const text = e.detail;
      if (typeof text !== "string") return;
      const at = text.indexOf(" ");
      if (at < 1) return;
      const head = text.slice(0, at);
      const body = text.slice(at + 1);
      for (const h of handlers) h(head, body);
    });
    return { connect: (h) => handlers.push(h) };
  };
  const reply = signal("zelvo-bridge-reply");
  const numbered = { connect: (h) => reply.connect((id, json) => h(Number(id), json)) };
  const zelvo = {
    reply: numbered,
    event: signal("zelvo-bridge-event"),
    call(id, method, argsJSON) {
      const sent = doc.dispatchEvent(new CustomEvent("zelvo-bridge-call", { detail: `${id} ${method} ${argsJSON}`, cancelable: true }));
      if (!sent) throw new Error("bridge: opdracht niet verzonden");
    },
  };
  return { [SERVICE]: zelvo };
}

// The runtime as the bridge object sees it: calls by qualified name
// ("zelvo.Info") with an argument list, and event subscriptions by name.
// Answers are JSON text; a call that cannot be made rejects.
export function runtimeOver(objects) {
  let next = 1;
  const waiting = new Map();
  const handlers = new Map();
  const wired = new Set();
  const wire = (name) => {
    if (wired.has(name)) return;
    const obj = objects[name];
    if (!obj) throw new Error("bridge: object ontbreekt");
    wired.add(name);
    obj.reply.connect((id, json) => {
      const w = waiting.get(id);
      if (!w) return;
      waiting.delete(id);
      w(json);
    });
    obj.event.connect((event, json) => {
      let data;
      try {
        data = JSON.parse(json);
      } catch {
        return;  // an event the page cannot read carries nothing for it
      }
      for (const h of [...(handlers.get(event) ?? [])]) {
        try {
          h(data);
        } catch (err) {
          console.error(err);
        }
      }
    });
  };
  return {
    call(qualified, args) {
      const dot = qualified.indexOf(".");
      const objName = qualified.slice(0, dot);
      const method = qualified.slice(dot + 1);
      return new Promise((resolve, reject) => {
        try {
          wire(objName);
          const id = next++;
          waiting.set(id, resolve);
          objects[objName].call(id, method, JSON.stringify(args));
        } catch (err) {
          reject(err);
        }
      });
    },
    subscribe(event, handler) {
      wire(SERVICE);
      if (!handlers.has(event)) handlers.set(event, new Set());
      handlers.get(event).add(handler);
      return () => handlers.get(event)?.delete(handler);
    },
  };
}

// Each operation: its method, and how its answer is taken.
const PLAIN = "plain";
const REPLY = "reply";
const NOTHING = "nothing";        // reply, no value
const PLAIN_NOTHING = "plain-nothing";
const OPERATIONS = {
  info: ["Info", PLAIN],
  takeNotices: ["TakeNotices", PLAIN],
  settings: ["Settings", PLAIN],
  saveSettings: ["SaveSettings", REPLY],
  uploadLimit: ["UploadLimit", PLAIN],
  setUploadLimit: ["SetUploadLimit", REPLY],
  desktopSettings: ["DesktopSettings", PLAIN],
  saveDesktopSettings: ["SaveDesktopSettings", REPLY],
  fileManagers: ["FileManagers", PLAIN],
  setFileManagers: ["SetFileManagers", REPLY],
  pickFiles: ["PickFiles", REPLY],
  quit: ["Quit", PLAIN_NOTHING],
  openPortal: ["OpenPortal", NOTHING],
  simulateOffer: ["SimulateOffer", REPLY],
  status: ["Status", REPLY],
  reconnect: ["Reconnect", REPLY],
  setServer: ["SetServer", REPLY],
  signIn: ["SignIn", NOTHING],
  signInDev: ["SignInDev", NOTHING],
  cancelSignIn: ["CancelSignIn", PLAIN_NOTHING],
  signOut: ["SignOut", NOTHING],
  reauthenticate: ["Reauthenticate", NOTHING],
  grantFiles: ["GrantFiles", NOTHING],
  listBoxes: ["ListBoxes", REPLY],
  createBox: ["CreateBox", REPLY],
  openBox: ["OpenBox", REPLY],
  setDescription: ["SetDescription", REPLY],
  removeFile: ["RemoveFile", REPLY],
  deleteBox: ["DeleteBox", NOTHING],
  cleanupKeys: ["CleanupKeys", REPLY],
  offerPaths: ["OfferPaths", REPLY],
  describeOffer: ["DescribeOffer", REPLY],
  acceptOffer: ["AcceptOffer", REPLY],
  discardOffer: ["DiscardOffer", NOTHING],
  offers: ["Offers", REPLY],
  jobs: ["Jobs", REPLY],
  pauseJob: ["PauseJob", NOTHING],
  resumeJob: ["ResumeJob", NOTHING],
  restartJob: ["RestartJob", REPLY],
  pauseAll: ["PauseAll", NOTHING],
  resumeAll: ["ResumeAll", NOTHING],
  share: ["Share", REPLY],
  sendShareMail: ["SendShareMail", NOTHING],
  copyShareLink: ["CopyShareLink", NOTHING],
  shareLink: ["ShareLink", REPLY],
  finishShare: ["FinishShare", NOTHING],
  revoke: ["Revoke", REPLY],
};

function isObject(v) {
  return v !== null && typeof v === "object" && !Array.isArray(v);
}

export function bridgeOver(runtime) {
  // The failure's own text never reaches the user: it may hold an argument.
  const send = async (method, args) => {
    let text;
    try {
      text = await runtime.call(`${SERVICE}.${method}`, args);
    } catch {
      throw NOT_ANSWERING();
    }
    if (typeof text !== "string") throw UNEXPECTED();
    try {
      return JSON.parse(text);
    } catch {
      throw UNEXPECTED();
    }
  };
  const bridge = {};
  for (const [op, [method, how]] of Object.entries(OPERATIONS)) {
    bridge[op] = async (...args) => {
      const answer = await send(method, args);
      if (how === PLAIN) return op === "takeNotices" && answer == null ? [] : answer;
      if (how === PLAIN_NOTHING) return undefined;
      if (!isObject(answer) || !("value" in answer) || !("error" in answer)) throw UNEXPECTED();
      if (answer.error) throw CoreError.from(answer.error);
      return how === NOTHING ? undefined : answer.value;
    };
  }
  // The shell's own events ("shell:drop", "shell:open"); the rest are the engine's.
  bridge.on = (type, handler) =>
    runtime.subscribe(type === "drop" || type === "open" ? `shell:${type}` : `zelvo:${type}`, handler);
  // The calls and events by their own names, for the in-program tests of a
  // development build; they can do nothing a script of this origin could
  // not already.
  bridge.raw = {
    call: (method, ...args) => send(method, args),
    on: (event, handler) => runtime.subscribe(event, handler),
  };
  return bridge;
}

export async function start() {
  const objects = objectsOverEvents();
  if (!objects) throw new Error("bridge: geen verbinding met het programma");
  return bridgeOver(runtimeOver(objects));
}
