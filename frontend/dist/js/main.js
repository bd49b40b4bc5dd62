// Shows the program's Info answer, proof that the page reaches the program.
import { connect } from "./bridge.js";

const text = (id, value) => { document.getElementById(id).textContent = String(value); };

try {
  const bridge = await connect();
  const info = await bridge.call("Info");
  // The in-program tests reach the bridge here; only development builds
  // leave it out in the open.
  if (info.dev) window.zelvoBridge = bridge;
  text("version", info.version);
  text("platform", info.platform);
  text("dev", info.dev ? "ja" : "nee");
  document.getElementById("info").hidden = false;
  text("state", info.fatal ? info.fatal.message : "Verbonden met Zelvo.");
} catch (err) {
  text("state", "Geen verbinding met Zelvo: " + err.message);
}
