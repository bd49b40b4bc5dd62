// A DevTools WebSocket proxy between playwright-core and the program's web
// engine. The engine does not manage browser contexts and fails
// Browser.setDownloadBehavior, which connectOverCDP sends first; the proxy
// answers that one call with an empty result and forwards everything else.
import { WebSocketServer, WebSocket } from "ws";

export async function startProxy(browserWsUrl) {
  const wss = new WebSocketServer({ host: "127.0.0.1", port: 0 });
  await new Promise((resolve) => wss.once("listening", resolve));
  wss.on("connection", (client) => {
    const upstream = new WebSocket(browserWsUrl, { perMessageDeflate: false });
    const pending = [];
    upstream.on("open", () => {
      for (const m of pending.splice(0)) upstream.send(m);
    });
    client.on("message", (data) => {
      const text = data.toString();
      const msg = JSON.parse(text);
      if (msg.method === "Browser.setDownloadBehavior") {
        client.send(JSON.stringify({ id: msg.id, result: {}, ...(msg.sessionId ? { sessionId: msg.sessionId } : {}) }));
        return;
      }
      if (upstream.readyState === WebSocket.OPEN) upstream.send(text);
      else pending.push(text);
    });
    upstream.on("message", (data) => client.send(data.toString()));
    const end = () => {
      client.close();
      upstream.close();
    };
    upstream.on("close", end);
    upstream.on("error", end);
    client.on("close", end);
  });
  return {
    url: `ws://127.0.0.1:${wss.address().port}`,
    close: () => new Promise((resolve) => {
      for (const c of wss.clients) c.terminate();
      wss.close(() => resolve());
    }),
  };
}
