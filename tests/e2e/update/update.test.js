// The self-update as the user meets it, in the real window: a copy installed from its release
// package into a writable folder signs in to quorella-local (suite 55-recording sets up the
// service on the build's own ports, the private PulseAudio server and QUORELLA_E2E_SERVER_DATA),
// finds the version published in the service's releases/, and the banner's "Actualizar" downloads,
// verifies and installs it and restarts into it. A package changed after signing and a validly
// signed older package offered as a newer version are refused in the banner, in Spanish, with the
// install folder untouched. During a recording the restart waits, and the recording survives it.
//
// The package goes through a small gate on loopback that can hold the download halfway, so the
// test sees the progress and can start a recording while the download runs. WebDriver sessions do
// not survive the restart's exec (and the restarted program, started for automation, waits for a
// driver that does not come back): the restart is watched from outside (the same process now runs
// the new program, and, having started, removes the previous version the install kept), then the
// installed app is opened again to read its version and its recordings.
import assert from "node:assert/strict";
import { execFile, execFileSync, spawn } from "node:child_process";
import { createHash } from "node:crypto";
import { existsSync, lstatSync, mkdirSync, readdirSync, readFileSync, readlinkSync, rmSync, writeFileSync } from "node:fs";
import http from "node:http";
import path from "node:path";
import { promisify } from "node:util";
import { after, before, describe, test } from "node:test";
import { button, buttonWithText, clockSeconds, openApp, pageReady, pause, signIn, stampedVersion, tempDir, waitFor, windowScreenshot } from "../harness.js";

const run = promisify(execFile);
const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), "../../..");
const build = process.env.QUORELLA_BUILD_DIR ?? path.join(root, "build");
const serverData = process.env.QUORELLA_E2E_SERVER_DATA;
const RECORDING_IN_PROGRESS_MESSAGE =
  "Hay una grabación en curso. La actualización te espera: instálala cuando termines la reunión.";

// The backend's origin the build's page talks to (the suite runs quorella-local there).
function backendOrigin() {
  const file = path.join(build, "src/shell/ui-services.txt");
  const line = existsSync(file) ? readFileSync(file, "utf8").split("\n")[1]?.trim() : "";
  return (line || "http://127.0.0.1:54321").replace(/\/+$/, "");
}

// Every entry of a folder: path, kind, mode and content (or link target), hashed together.
function treeHash(dir) {
  const hash = createHash("sha256");
  const walk = (rel) => {
    for (const name of readdirSync(path.join(dir, rel)).sort()) {
      const p = path.join(rel, name);
      const st = lstatSync(path.join(dir, p));
      hash.update(`${p}\0${st.mode}\0`);
      if (st.isSymbolicLink()) hash.update(readlinkSync(path.join(dir, p)));
      else if (st.isDirectory()) walk(p);
      else hash.update(readFileSync(path.join(dir, p)));
      hash.update("\0");
    }
  };
  walk("");
  return hash.digest("hex");
}

// Serves packages on loopback; while `hold` is set, a download stops halfway until it is let go.
function packageGate() {
  const files = new Map();
  let held = null;
  const server = http.createServer((req, res) => {
    const body = files.get(decodeURIComponent(new URL(req.url, "http://x").pathname.slice(1)));
    if (!body) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "Content-Type": "application/gzip", "Content-Length": body.length });
    if (!held) {
      res.end(body);
      return;
    }
    const half = Math.floor(body.length / 2);
    res.write(body.subarray(0, half));
    held.reached();
    held.release.then(() => res.end(body.subarray(half)));
  });
  return {
    files,
    /** Holds the next downloads halfway; `reached` resolves when one got there, `go()` lets it end. */
    hold() {
      let reached;
      let go;
      const state = { reached: null, release: new Promise((r) => (go = r)) };
      const atHalf = new Promise((r) => (reached = r));
      state.reached = reached;
      held = state;
      return {
        atHalf,
        go: () => {
          held = null;
          go();
        },
      };
    },
    listen: () => new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server.address().port))),
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

// One continuous player per sink, so the virtual microphones never idle.
function players() {
  const playing = [];
  return {
    play(sink, raw) {
      playing.push(spawn("pacat", ["-p", `--device=${sink}`, "--latency-msec=80", "--raw", "--format=float32le", "--rate=48000", "--channels=1", raw], { stdio: "ignore" }));
    },
    stopAll() {
      for (const child of playing) child.kill("SIGTERM");
    },
  };
}

const screenshot = windowScreenshot;

// The banner's main text and its error (`alert`), or null without a banner. (A value with an
// "error" key would read as a failed WebDriver command.)
const banner = (browser) =>
  browser.execute(() => {
    const strip = document.querySelector('[data-testid="update-banner"]');
    if (!strip) return null;
    return { text: strip.querySelector("p")?.textContent ?? "", alert: strip.querySelector('[role="alert"]')?.textContent ?? null };
  });

async function bannerSays(browser, check, what) {
  return waitFor(async () => {
    const b = await banner(browser);
    return b && check(b) ? b : null;
  }, 60000, what);
}

const clock = clockSeconds;

// The version the app shows in its settings footer.
async function shownVersion(browser) {
  await (await browser.$("button*=Ajustes")).click();
  const footer = await browser.$("p*=Quorella Desktop, versión");
  await footer.waitForExist({ timeout: 20000 });
  const version = (await footer.getText()).match(/versión ([^ ]+)\. /)?.[1];
  await (await browser.$("button*=Grabar reunión")).click();
  return version;
}

describe("the self-update in the real window", { skip: !serverData && "needs the recording suite's quorella-local" }, () => {
  let work;
  let apps;
  let installed;
  let program;
  let windowProgram;
  let previous;
  let publicKey;
  let gate;
  let gatePort;
  let sound;
  const base = backendOrigin();
  const releases = () => path.join(serverData, "releases", "desktop");
  const packageName = (version) => `quorella-${version}-linux-x86_64.tar.gz`;
  const release = (version, extra = []) =>
    run("bash", [path.join(root, "scripts/release"), "--build", build, "--key", path.join(work, "release.key"), "--data-dir", serverData,
      "--version", version, "--base-url", base, "--notes", `Novedades de ${version}`, ...extra], { timeout: 300000 });
  // The published manifest, its package served by the gate instead.
  const throughGate = (version) => {
    const file = path.join(releases(), "latest.json");
    const manifest = JSON.parse(readFileSync(file, "utf8"));
    manifest.platforms["linux-x86_64-tar"].url = `http://127.0.0.1:${gatePort}/${packageName(version)}`;
    writeFileSync(file, JSON.stringify(manifest));
    const body = readFileSync(path.join(releases(), packageName(version)));
    gate.files.set(packageName(version), body);
    return body;
  };
  const startInstalled = (dataHome) =>
    openApp({
      binary: program,
      dataHome,
      env: { QUORELLA_UPDATE_PUBLIC_KEY: publicKey, QUORELLA_UPDATE_ENDPOINT: `${base}/storage/v1/object/public/app-releases/desktop/latest.json` },
    });
  // The app's own process now runs the installed program in `version` (an exec: the same process
  // id), and, having started, removed the previous version the install kept.
  const running = (pid) => {
    try {
      return stampedVersion(`/proc/${pid}/exe`);
    } catch {
      return null;
    }
  };
  const restartedInto = (pid, version) =>
    waitFor(
      () => running(pid) === version && !existsSync(previous) && readlinkSync(`/proc/${pid}/exe`) === windowProgram,
      90000,
      `the restart into ${version}`,
    );

  before(async () => {
    work = tempDir("quorella-update-e2e-");
    execFileSync("minisign", ["-G", "-W", "-q", "-p", path.join(work, "release.pub"), "-s", path.join(work, "release.key")], { stdio: "ignore" });
    publicKey = readFileSync(path.join(work, "release.pub")).toString("base64");
    gate = packageGate();
    gatePort = await gate.listen();

    // 0.1.5 installed from its own package into a folder the user owns.
    await release("0.1.5", ["--out", path.join(work, "packages")]);
    apps = path.join(work, "apps");
    installed = path.join(apps, "quorella");
    mkdirSync(installed, { recursive: true });
    execFileSync("tar", ["-xzf", path.join(work, "packages", packageName("0.1.5")), "-C", installed]);
    program = path.join(installed, "bin", "quorella");
    windowProgram = path.join(installed, "lib", "quorella", "quorella-window");
    previous = path.join(apps, ".quorella.previous");
    assert.equal(stampedVersion(windowProgram), "0.1.5");

    const tone = path.join(work, "tone.raw");
    const quiet = path.join(work, "quiet.raw");
    await run("sox", ["-n", "-r", "48000", "-c", "1", "-b", "32", "-e", "floating-point", "-t", "raw", tone, "synth", "600", "sine", "440", "vol", "0.3"]);
    await run("sox", ["-n", "-r", "48000", "-c", "1", "-b", "32", "-e", "floating-point", "-t", "raw", quiet, "trim", "0", "600"]);
    sound = players();
    sound.play("mic1_feed", tone);
    sound.play("mic2_feed", quiet);
    sound.play("meeting", quiet);
  });

  after(async () => {
    sound?.stopAll();
    await gate?.close();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  test("a validly signed older package offered as a newer version is refused in the banner; nothing changes on disk", async () => {
    // The manifest says 0.3.0 but offers the signed 0.1.5 package.
    const manifest = JSON.parse(readFileSync(path.join(releases(), "latest.json"), "utf8"));
    assert.equal(manifest.version, "0.1.5");
    manifest.version = "0.3.0";
    writeFileSync(path.join(releases(), "latest.json"), JSON.stringify(manifest));
    const before = treeHash(installed);

    const app = await startInstalled();
    try {
      const { browser } = app;
      await signIn(browser);
      await bannerSays(browser, (b) => b.text === "Hay una versión nueva de Quorella (0.3.0).", "the offer of 0.3.0");
      await (await buttonWithText(browser, "Actualizar")).click();
      const refused = await bannerSays(browser, (b) => b.alert !== null, "the refusal");
      assert.equal(refused.alert, "La firma de la actualización no corresponde a la versión anunciada; no se instalará.");
      assert.equal(refused.text, "Hay una versión nueva de Quorella (0.3.0).");
      await screenshot("update-refused.png");
    } finally {
      await app.close();
    }
    assert.equal(treeHash(installed), before);
    assert.deepEqual(readdirSync(apps), ["quorella"]);
  });

  test("a package changed after signing is refused; the real one installs with progress and the app restarts into it", async () => {
    await release("0.2.0");
    const good = throughGate("0.2.0");
    const tampered = Buffer.from(good);
    tampered[tampered.length >> 1] ^= 0x40;
    gate.files.set(packageName("0.2.0"), tampered);
    const before = treeHash(installed);

    const dataHome = path.join(work, "data-2");
    mkdirSync(dataHome);
    let app = await startInstalled(dataHome);
    try {
      const { browser } = app;
      await signIn(browser);
      await bannerSays(browser, (b) => b.text === "Hay una versión nueva de Quorella (0.2.0).", "the offer of 0.2.0");
      assert.equal(await shownVersion(browser), "0.1.5");
      await (await buttonWithText(browser, "Actualizar")).click();
      const refused = await bannerSays(browser, (b) => b.alert !== null, "the refusal");
      assert.equal(refused.alert, "La actualización no pasó la comprobación de firma; no se instalará.");
      assert.equal(treeHash(installed), before);
      assert.deepEqual(readdirSync(apps), ["quorella"]);

      // The real package, held halfway: the banner shows the progress.
      gate.files.set(packageName("0.2.0"), good);
      const held = gate.hold();
      const [pid] = app.appPids();
      await (await buttonWithText(browser, "Actualizar")).click();
      await held.atHalf;
      const halfway = await bannerSays(browser, (b) => /^Instalando Quorella 0\.2\.0 \(\d+%\)$/.test(b.text) && !b.text.includes("(0%)"), "the progress");
      const percent = Number(halfway.text.match(/\((\d+)%\)/)[1]);
      assert.ok(percent > 0 && percent < 100, halfway.text);
      assert.equal(halfway.alert, null);
      await screenshot("update-downloading.png");
      held.go();

      await restartedInto(pid, "0.2.0");
    } finally {
      await app.close();
    }

    // Opened again: the new version, signed in still, offers nothing more.
    app = await startInstalled(dataHome);
    try {
      const { browser } = app;
      await pageReady(browser);
      await (await button(browser, "Iniciar grabación")).waitForExist({ timeout: 30000 });
      assert.equal(await shownVersion(browser), "0.2.0");
      assert.equal(await banner(browser), null);
    } finally {
      await app.close();
    }
  });

  test("a recording started during the download holds the restart; after the stop the app restarts and the recording is whole", async () => {
    await release("0.3.0");
    throughGate("0.3.0");
    const dataHome = path.join(work, "data-3");
    mkdirSync(dataHome);
    const recordings = path.join(dataHome, "com.quorella.desktop", "recordings");
    let app = await startInstalled(dataHome);
    let length;
    try {
      const { browser } = app;
      await signIn(browser);
      await bannerSays(browser, (b) => b.text === "Hay una versión nueva de Quorella (0.3.0).", "the offer of 0.3.0");
      await (await browser.$("#microphone-picker")).selectByAttribute("value", "pulse:mic1");
      const [pid] = app.appPids();
      assert.equal(running(pid), "0.2.0");

      const held = gate.hold();
      await (await buttonWithText(browser, "Actualizar")).click();
      await held.atHalf;
      await (await button(browser, "Iniciar grabación")).click();
      await (await button(browser, "Detener grabación")).waitForExist({ timeout: 20000 });
      await waitFor(async () => ((await clock(browser)) ?? 0) >= 2, 40000, "the clock to run");
      held.go();

      // Installed, and the restart waits, saying why.
      const waiting = await bannerSays(
        browser,
        (b) => b.text === "Quorella 0.3.0 está lista. Reinicia para empezar a usarla." && b.alert !== null,
        "the install to finish and the restart to wait",
      );
      assert.equal(waiting.alert, RECORDING_IN_PROGRESS_MESSAGE);
      assert.equal(stampedVersion(windowProgram), "0.3.0");
      assert.equal(stampedVersion(path.join(previous, "lib", "quorella", "quorella-window")), "0.2.0");
      assert.equal(running(pid), "0.2.0");
      await screenshot("update-waits-for-recording.png");

      // "Reiniciar ahora" while still recording keeps waiting.
      await (await buttonWithText(browser, "Reiniciar ahora")).click();
      await pause(500);
      assert.ok(await (await button(browser, "Detener grabación")).isExisting());
      assert.ok(existsSync(previous));

      const recorded = await waitFor(async () => {
        const seconds = (await clock(browser)) ?? 0;
        return seconds >= 6 ? seconds : null;
      }, 40000, "six seconds of recording");
      await (await button(browser, "Detener grabación")).click();
      await (await browser.$("h2=Grabación completada")).waitForExist({ timeout: 20000 });
      const shown = await browser.execute(() => document.querySelector("#finished-heading")?.parentElement?.querySelector("strong")?.textContent);
      length = shown.split(":").map(Number).reduce((total, part) => total * 60 + part, 0);
      assert.ok(length >= recorded - 1, `length ${shown} after a clock of ${recorded} s`);

      // The page goes away with the restart, perhaps before the click is answered.
      await (await buttonWithText(browser, "Reiniciar ahora")).click().catch(() => {});
      await restartedInto(pid, "0.3.0");
    } finally {
      await app.close();
    }

    // The recording is listed after the restart, and its MP3 decodes to its whole length.
    app = await startInstalled(dataHome);
    try {
      const { browser } = app;
      await pageReady(browser);
      await (await browser.$("h2=Grabaciones sin procesar (1)")).waitForExist({ timeout: 30000 });
      const row = await browser.execute(() => {
        const item = document.querySelector("li[data-recording-id]");
        return { id: item.getAttribute("data-recording-id"), text: item.querySelector("p").textContent };
      });
      // "{start}, {length}"
      const [minutes, seconds] = row.text.match(/, (\d\d):(\d\d)$/).slice(1).map(Number);
      assert.ok(Math.abs(minutes * 60 + seconds - length) <= 1, `listed ${row.text}, shown ${length} s at the stop`);
      assert.equal(await shownVersion(browser), "0.3.0");

      const mp3 = path.join(recordings, `${row.id}.mp3`);
      const wav = path.join(work, "recording.wav");
      await run("mpg123", ["-q", "-w", wav, mp3]);
      const decoded = Number((await run("soxi", ["-D", wav])).stdout);
      assert.ok(Math.abs(decoded - length) <= 1.5, `decoded ${decoded} s, listed ${length} s`);
    } finally {
      await app.close();
    }
  });
});
