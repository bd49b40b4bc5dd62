// The bridge to the program: the only module that touches the window
// shell's runtime. The program serves the runtime script itself at
// "/qwebchannel.js", so it always matches the Qt in use. Its object "zelvo"
// takes call(id, method, argsJSON) and answers with the signal
// reply(id, json); events arrive as the signal event(name, json).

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

function loadScript(src) {
  return new Promise((resolve, reject) => {
    const s = document.createElement("script");
    s.src = src;
    s.onload = () => resolve();
    s.onerror = () => reject(new Error("bridge: " + src + " niet geladen"));
    document.head.append(s);
  });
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
  await loadScript("/qwebchannel.js");
  /* global QWebChannel, qt */
  if (typeof QWebChannel !== "function" || typeof qt === "undefined" || !qt.webChannelTransport) {
    throw new Error("bridge: geen verbinding met het programma");
  }
  const objects = await new Promise((resolve) => {
    new QWebChannel(qt.webChannelTransport, (ch) => resolve(ch.objects));
  });
  return bridgeOver(runtimeOver(objects));
}
