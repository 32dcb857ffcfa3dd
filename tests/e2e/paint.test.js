// The first-paint report of the window benchmark (QUORELLA_REPORT_PAINT=1): the app prints the
// page's first paint on stdout while it runs; without the variable the page has no handler for it.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { rmSync } from "node:fs";
import { test } from "node:test";
import { openApp, pageReady, tempDir, testShellBinary } from "./harness.js";

test("with QUORELLA_REPORT_PAINT=1 the app prints when the page first painted", async () => {
  const dataHome = tempDir("quorella-paint-");
  const launched = Date.now();
  const app = spawn(testShellBinary, [], {
    env: { ...process.env, XDG_DATA_HOME: dataHome, QUORELLA_REPORT_PAINT: "1" },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let out = "";
  let err = "";
  app.stderr.on("data", (d) => (err += d));
  try {
    // Read while the app runs: the line must not wait in a buffer until it exits.
    const line = await new Promise((resolve) => {
      const timer = setTimeout(() => resolve(null), 60000);
      app.stdout.on("data", (d) => {
        out += d;
        const found = out.match(/^quorella-paint (first-contentful-paint|frame) (\d+(?:\.\d+)?)$/m);
        if (found) {
          clearTimeout(timer);
          resolve(found);
        }
      });
      app.on("exit", () => resolve(null));
    });
    assert.ok(line, `no paint line; stdout:\n${out}\nstderr:\n${err}`);
    const painted = Number(line[2]);
    assert.ok(painted >= launched - 50 && painted <= Date.now() + 50, `${painted} is not between the launch and now`);
  } finally {
    app.kill("SIGTERM");
    rmSync(dataHome, { recursive: true, force: true });
  }
});

test("without it the page finds no paint handler", async () => {
  const app = await openApp({ binary: testShellBinary });
  try {
    await pageReady(app.browser);
    const handler = await app.browser.execute(() => typeof window.webkit?.messageHandlers?.quorellaPaint);
    assert.equal(handler, "undefined");
  } finally {
    await app.close();
  }
});
