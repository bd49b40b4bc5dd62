// The bridge to the program: the only module that touches the window
// shell's runtime. The runtime script is served by the program itself at
// "/qwebchannel.js"; its object "zelvo" takes call(id, method, argsJson)
// and answers with the signal reply(id, json); events arrive as the
// signal event(name, json).

function loadRuntime() {
  return new Promise((resolve, reject) => {
    const s = document.createElement("script");
    s.src = "/qwebchannel.js";
    s.onload = () => resolve();
    s.onerror = () => reject(new Error("qwebchannel.js niet geladen"));
    document.head.append(s);
  });
}

export async function connect() {
  await loadRuntime();
  const obj = await new Promise((resolve) => {
    new QWebChannel(qt.webChannelTransport, (ch) => resolve(ch.objects.zelvo));
  });
  let next = 1;
  const waiting = new Map();
  const handlers = new Map();
  obj.reply.connect((id, json) => {
    const w = waiting.get(id);
    if (!w) return;
    waiting.delete(id);
    w(JSON.parse(json));
  });
  obj.event.connect((name, json) => {
    for (const h of handlers.get(name) || []) h(JSON.parse(json));
  });
  return {
    call(method, ...args) {
      const id = next++;
      return new Promise((resolve) => {
        waiting.set(id, resolve);
        obj.call(id, method, JSON.stringify(args));
      });
    },
    on(name, h) {
      if (!handlers.has(name)) handlers.set(name, []);
      handlers.get(name).push(h);
    },
  };
}
