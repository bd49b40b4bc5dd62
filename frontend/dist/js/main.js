// Start: the bridge, the application object, and the screen that says so
// when the window cannot reach the program.
import { start as connect } from "./bridge.js";
import { App, drawFatal } from "./app.js";

const UNREACHABLE = "Het venster kon de app niet bereiken. Sluit Zelvo af en start het opnieuw.";

try {
  const bridge = await connect();
  const app = new App(bridge);
  app.onInfo = (info) => {
    // The in-program tests reach the bridge here; only development builds
    // leave it out in the open.
    if (info?.dev) window.zelvoBridge = bridge.raw;
  };
  await app.start();
} catch (err) {
  console.error(err);
  drawFatal(document.getElementById("app"), UNREACHABLE, null);
}
