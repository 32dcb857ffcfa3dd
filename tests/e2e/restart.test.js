// The `restart` operation with the real window: the app execs itself in place and comes back as
// the primary instance with the same storage, and reaps the processes of its previous image.
// WebDriver sessions do not survive the exec, so the test page (page/restart.js) does the steps
// itself and reports through the test router's `note` to a file; the test watches that file, the
// process and the X server from outside.
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { existsSync, readFileSync, readlinkSync, realpathSync, rmSync } from "node:fs";
import path from "node:path";
import { promisify } from "node:util";
import { test } from "node:test";
import { appBinary, tempDir, testShellBinary } from "./harness.js";

const run = promisify(execFile);

// Polls `check` until it gives a truthy value or `ms` pass; then the last value.
async function waitFor(check, ms) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value || Date.now() > end) return value;
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Children of `pid` that have ended but were never reaped.
function zombieChildren(pid) {
  const read = (file) => {
    try {
      return readFileSync(file, "utf8");
    } catch {
      return "";
    }
  };
  const children = read(`/proc/${pid}/task/${pid}/children`).split(" ").filter(Boolean);
  return children.filter((child) => read(`/proc/${child}/stat`).replace(/^.*\) /s, "").startsWith("Z"));
}

test("restart brings the app back in the same process, primary and with its storage", async () => {
  const home = tempDir("quorella-restart-");
  const notesFile = path.join(home, "notes.txt");
  const notes = () => (existsSync(notesFile) ? readFileSync(notesFile, "utf8").split("\n").filter(Boolean) : []);
  let output = "";
  const app = spawn(testShellBinary, ["quorella-desktop://e2e/restart"], {
    env: { ...process.env, XDG_DATA_HOME: path.join(home, "data"), QUORELLA_TEST_NOTES: notesFile, QUORELLA_WEB_CONSOLE: "1" },
    stdio: ["ignore", "pipe", "pipe"],
  });
  app.stdout.on("data", (d) => (output += d));
  app.stderr.on("data", (d) => (output += d));
  let exited = null;
  app.on("exit", (code, signal) => (exited = { code, signal }));
  const alive = () => exited === null;
  try {
    // The first process keeps the value and asks for the restart; the restarted one reports.
    const restarted = await waitFor(() => !alive() || notes().find((n) => n.startsWith("restarted")), 90000);
    assert.ok(alive(), `the app ended (${JSON.stringify(exited)}):\n${output}`);
    assert.ok(restarted, `no report from a restarted page; notes: ${JSON.stringify(notes())}\n${output}`);
    assert.deepEqual(notes().slice(0, 2), ["armed", "restarted guardado antes del reinicio"]);
    assert.equal(readlinkSync(`/proc/${app.pid}/exe`), realpathSync(testShellBinary));
    // The new image starts from the user's environment, without the page engine option the old
    // image set for its own web process (it sets that again itself).
    assert.doesNotMatch(readFileSync(`/proc/${app.pid}/environ`, "utf8"), /(^|\0)JSC_useJIT=/);
    assert.doesNotMatch(output, /no se pudo reiniciar/);
    // The old image went down cleanly: GLib reported no misuse on its way out.
    assert.doesNotMatch(output, /-CRITICAL \*\*/);

    // Its window is on screen (only one: the first one went with the old process image).
    const { stdout } = await run("xdotool", ["search", "--sync", "--onlyvisible", "--name", "^Quorella$"], { timeout: 30000 });
    assert.equal(stdout.trim().split("\n").length, 1);

    // It is the primary instance: a second launch forwards its link to it and ends.
    const link = "quorella-desktop://auth/callback?code=after-restart";
    const second = await run(appBinary, [link], { timeout: 30000 });
    assert.doesNotMatch(second.stderr, /error while running/);
    const arrived = await waitFor(() => notes().includes(`link ${link}`), 30000);
    assert.ok(arrived, `the link did not reach the restarted app; notes: ${JSON.stringify(notes())}`);
    assert.ok(alive());

    // The web and network processes of the image before the exec end and are reaped.
    const reaped = await waitFor(() => zombieChildren(app.pid).length === 0, 30000);
    assert.ok(reaped, `zombie children: ${zombieChildren(app.pid)}`);
  } finally {
    if (alive()) {
      app.kill("SIGTERM");
      await waitFor(() => !alive(), 10000);
      if (alive()) app.kill("SIGKILL");
    }
    rmSync(home, { recursive: true, force: true });
  }
});
