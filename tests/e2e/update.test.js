// Self-update in the real window: build 0.1.5 is installed from its release package into a
// temporary folder, 0.2.0 (the same build under another version) is published on quorella-local,
// the installed app finds it, downloads and installs it with progress events and restarts into
// it. WebDriver sessions do not survive the restart's exec, so the end is watched from outside:
// the same process now runs the new program, which reports 0.2.0 and, having started, removes the
// previous version the install kept.
import assert from "node:assert/strict";
import { execFile, execFileSync, spawn } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, readlinkSync, rmSync } from "node:fs";
import path from "node:path";
import { promisify } from "node:util";
import { test } from "node:test";
import { bridgeCall, openApp, pageReady, stampedVersion, tempDir } from "./harness.js";

const run = promisify(execFile);
const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), "../..");
const build = process.env.QUORELLA_BUILD_DIR ?? path.join(root, "build");

async function waitFor(check, ms) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value || Date.now() > end) return value;
    await new Promise((r) => setTimeout(r, 100));
  }
}

async function startServer(dataDir) {
  const ready = path.join(dataDir, "..", "ready.json");
  const server = spawn(path.join(build, "server/quorella-local"), ["--data-dir", dataDir, "--auth-port", "0", "--api-port", "0", "--ready-file", ready], {
    stdio: ["ignore", "ignore", "inherit"],
  });
  const ok = await waitFor(() => existsSync(ready), 30000);
  assert.ok(ok, "quorella-local did not start");
  return { server, ports: JSON.parse(readFileSync(ready, "utf8")) };
}

test("the installed app updates itself to the published version and restarts into it", async () => {
  const home = tempDir("quorella-update-");
  const key = path.join(home, "release.key");
  const pub = path.join(home, "release.pub");
  execFileSync("minisign", ["-G", "-W", "-q", "-p", pub, "-s", key], { stdio: "ignore" });
  const publicKey = readFileSync(pub).toString("base64");
  const { server, ports } = await startServer(path.join(home, "server"));
  const base = `http://127.0.0.1:${ports.authPort}`;
  const release = (version, out) =>
    run("bash", [path.join(root, "scripts/release"), "--build", build, "--key", key, "--data-dir", path.join(home, "server"),
      "--version", version, "--base-url", base, "--notes", `Novedades de ${version}`, ...(out ? ["--out", out] : [])], { timeout: 120000 });
  let app = null;
  try {
    // Install 0.1.5 from its own package.
    await release("0.1.5", path.join(home, "packages"));
    const installed = path.join(home, "apps", "quorella");
    mkdirSync(installed, { recursive: true });
    execFileSync("tar", ["-xzf", path.join(home, "packages", "quorella-0.1.5-linux-x86_64.tar.gz"), "-C", installed]);
    const program = path.join(installed, "bin", "quorella");
    const windowProgram = path.join(installed, "lib", "quorella", "quorella-window");
    assert.equal(stampedVersion(windowProgram), "0.1.5");
    await release("0.2.0");

    app = await openApp({
      binary: program,
      env: { QUORELLA_UPDATE_PUBLIC_KEY: publicKey, QUORELLA_UPDATE_ENDPOINT: `${base}/storage/v1/object/public/app-releases/desktop/latest.json` },
    });
    const { browser } = app;
    await pageReady(browser);
    const info = JSON.parse((await bridgeCall(browser, "__shell/app_info")).body);
    assert.equal(info.version, "0.1.5");

    const check = await bridgeCall(browser, "__shell/update_check");
    assert.equal(check.status, 200, check.body);
    assert.deepEqual(JSON.parse(check.body), { version: "0.2.0", notes: "Novedades de 0.2.0", pubDate: JSON.parse(check.body).pubDate, installer: "self" });

    // Install, collecting the progress events the page receives.
    const result = await browser.executeAsync((done) => {
      const events = [];
      window.addEventListener("quorella-bridge-event", (e) => {
        if (e.detail?.event === "update-progress") events.push(e.detail.payload);
      });
      fetch("quorella://localhost/__shell/update_install", { method: "POST", headers: { "Content-Type": "application/json" }, body: "{}" })
        .then(async (answer) => {
          const body = await answer.text();
          // Events queued before the answer arrive on the same loop.
          setTimeout(() => done({ status: answer.status, body, events }), 200);
        })
        .catch((error) => done({ status: 0, body: String(error), events }));
    });
    assert.equal(result.status, 200, result.body);
    const size = readFileSync(path.join(home, "server", "releases", "desktop", "quorella-0.2.0-linux-x86_64.tar.gz")).length;
    assert.deepEqual(result.events[0], { event: "Started", contentLength: size });
    assert.deepEqual(result.events.at(-1), { event: "Finished" });
    const received = result.events.filter((e) => e.event === "Progress").reduce((sum, e) => sum + e.chunkLength, 0);
    assert.equal(received, size);
    assert.equal(stampedVersion(windowProgram), "0.2.0");
    const previous = path.join(home, "apps", ".quorella.previous");
    assert.equal(stampedVersion(path.join(previous, "lib", "quorella", "quorella-window")), "0.1.5");

    // Restart: the same process runs the new program, which removes the kept version once started.
    const pids = execFileSync("pgrep", ["-f", program], { encoding: "utf8" }).split("\n").filter(Boolean).map(Number);
    assert.equal(pids.length, 1);
    const restart = await bridgeCall(browser, "__shell/restart");
    assert.equal(restart.status, 200, restart.body);
    const started = await waitFor(() => !existsSync(previous), 60000);
    assert.ok(started, "the new version did not start (the previous one is still kept)");
    assert.equal(readlinkSync(`/proc/${pids[0]}/exe`), windowProgram);
    assert.equal(stampedVersion(readlinkSync(`/proc/${pids[0]}/exe`)), "0.2.0");
    const { stdout } = await run("xdotool", ["search", "--sync", "--onlyvisible", "--name", "^Quorella$"], { timeout: 30000 });
    assert.ok(stdout.trim().length > 0);
    try {
      process.kill(pids[0], "SIGTERM");
    } catch {
      // already gone
    }
  } finally {
    if (app) await app.close();
    server.kill("SIGTERM");
    rmSync(home, { recursive: true, force: true });
  }
});
