// The test page exposes the bridge to WebDriver scripts and keeps what the events delivered.
import { invoke, listen, shell } from "/bridge.js";

window.bridge = { invoke, listen, shell };
window.received = [];
await listen("recording-tick", (payload) => window.received.push(["recording-tick", payload]));
await listen("recording-notice", (payload) => window.received.push(["recording-notice", payload]));
await listen("recording-failed", (payload) => window.received.push(["recording-failed", payload]));
await listen("deep-link", (payload) => window.received.push(["deep-link", payload]));
document.getElementById("ready").textContent = "lista";
