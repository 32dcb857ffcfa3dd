// The restart test (restart.test.js) watches the app from outside, without WebDriver: started
// with the link quorella-desktop://e2e/restart, the page keeps a value and asks for a restart;
// the page of the restarted app reports the value it finds and every link it receives. Reports
// go through the test router's `note`, which does nothing unless the test set QUORELLA_TEST_NOTES.
import { invoke, listen, shell } from "/bridge.js";

const startLink = "quorella-desktop://e2e/restart";
const key = "quorella-e2e:restart";
const note = (text) => invoke("note", { text });

const notes = await invoke("note", {});
if (Array.isArray(notes)) {
  if (notes.length === 0) {
    const start = await shell("deep_link_current");
    if (Array.isArray(start) && start.includes(startLink)) {
      localStorage.setItem(key, "guardado antes del reinicio");
      await note("armed");
      await shell("restart");
    }
  } else if (notes.includes("armed") && !notes.some((n) => n.startsWith("restarted"))) {
    await listen("deep-link", async (links) => {
      for (const link of links) await note(`link ${link}`);
    });
    await shell("deep_link_listen");
    await note(`restarted ${localStorage.getItem(key)}`);
  }
}
