// Recording one application's audio from the recording screen, end to end: two applications play
// into the same output of the private PulseAudio server (suite 55-recording), each a process of its
// own with its own client name (tests/platform/pulse/player.py): a "meeting" speaking Spanish and
// "music", a steady 1 kHz tone. The meeting is chosen in the screen's application picker, recorded,
// exported and decoded; beside it `quorella record` takes the whole output over the same seconds.
// The tone is measured in a narrow band (995-1005 Hz), where speech has next to nothing.
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { rmSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import { after, before, describe, test } from "node:test";
import { appBinary, button, openApp, signIn, tempDir, waitFor, windowScreenshot } from "../harness.js";

const run = promisify(execFile);
const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../..");
const player = path.join(root, "tests/platform/pulse/player.py");

const sox = (...args) => run("sox", args);

// RMS level (dB) of seconds FROM..TO of a WAV file within LOW-HIGH Hz (-200 for silence).
async function bandDb(wav, from, to, low, high, transition) {
  const { stderr } = await run("sox", [wav, "-n", "trim", String(from), `=${to}`, "sinc", "-t", String(transition), `${low}-${high}`, "stats"]);
  const value = Number(stderr.split("\n").find((l) => l.startsWith("RMS lev dB"))?.trim().split(/\s+/)[3]);
  return Number.isFinite(value) ? value : -200;
}
const toneDb = (wav, from, to) => bandDb(wav, from, to, 995, 1005, 4);
const speechDb = (wav, from, to) => bandDb(wav, from, to, 150, 900, 50);

const screenshot = windowScreenshot;

describe("recording one application from the recording screen", () => {
  let work;
  let app;
  let browser;
  let exportPath;
  const children = [];

  function start(command, args, env = process.env) {
    const child = spawn(command, args, { stdio: ["ignore", "pipe", "pipe"], env });
    let out = "";
    child.stdout.on("data", (chunk) => (out += chunk));
    child.stderr.on("data", (chunk) => (out += chunk));
    children.push(child);
    const state = { child, output: () => out, code: undefined };
    state.exited = new Promise((resolve) => child.on("exit", (code) => resolve((state.code = code))));
    return state;
  }

  before(async () => {
    work = tempDir("quorella-application-");
    exportPath = path.join(work, "exported.mp3");
    const wav = path.join(work, "meeting.wav");
    await run("espeak-ng", ["-v", "es", "-s", "150", "-w", wav, "Buenos días a todos. Empezamos la reunión semanal del equipo de ventas de la zona norte."]);
    await sox(wav, "-r", "48000", "-c", "1", "-b", "32", "-e", "floating-point", "-t", "raw", path.join(work, "meeting.raw"), "vol", "0.5", "pad", "0", "1", "repeat", "12");
    await sox("-n", "-r", "48000", "-c", "1", "-b", "32", "-e", "floating-point", "-t", "raw", path.join(work, "tone.raw"), "synth", "90", "sine", "1000", "vol", "0.4");
    await sox("-n", "-r", "48000", "-c", "1", "-b", "32", "-e", "floating-point", "-t", "raw", path.join(work, "quiet.raw"), "trim", "0", "90");
    start("pacat", ["-p", "--device=mic1_feed", "--raw", "--format=float32le", "--rate=48000", "--channels=1", path.join(work, "quiet.raw")]);
    app = await openApp({ dataHome: path.join(work, "data"), env: { QUORELLA_TEST_SAVE_PATH: exportPath } });
    browser = app.browser;
    await signIn(browser);
  });

  after(async () => {
    await app?.close();
    for (const child of children) child.kill("SIGTERM");
    if (work) rmSync(work, { recursive: true, force: true });
  });

  test("the chosen meeting is recorded with its speech and without the music playing into the same output", async () => {
    const music = start("python3", [player, "Musica", "meeting", path.join(work, "tone.raw")]);
    const meeting = start("python3", [player, "Reunion", "meeting", path.join(work, "meeting.raw")]);
    await waitFor(() => music.output().includes("stream 1") && meeting.output().includes("stream 1"), 15000, "the players");

    // The list is asked again when the window regains focus.
    await browser.execute(() => window.dispatchEvent(new Event("focus")));
    const picker = await browser.$("#window-picker");
    await picker.waitForExist({ timeout: 20000 });
    const label = await browser.execute(() => document.querySelector('label[for="window-picker"]')?.textContent);
    assert.equal(label, "Aplicación de la reunión");
    const choices = await browser.execute(() => [...document.querySelectorAll("#window-picker option")].map((o) => [o.value, o.textContent]));
    // The feed of the virtual microphone plays too, so it is listed beside the two.
    assert.equal(choices[0][1], "Todo el audio del sistema");
    assert.equal(choices.filter(([, text]) => text === "Musica" || text === "Reunion").length, 2, JSON.stringify(choices));
    assert.deepEqual(choices.find(([, text]) => text === "Reunion"), [`pid:${meeting.child.pid}`, "Reunion"]);
    await picker.selectByVisibleText("Reunion");
    await screenshot("recording-application-light.png");

    await (await button(browser, "Iniciar grabación")).click();
    await (await button(browser, "Detener grabación")).waitForExist({ timeout: 20000 });
    // The whole output over the same seconds, for the tone's level there.
    const whole = start(path.join(path.dirname(appBinary), "quorella"), ["record", "--seconds", "8", "--no-trim"], {
      ...process.env,
      XDG_DATA_HOME: path.join(work, "cli-data"),
    });
    let peak = 0;
    await waitFor(
      async () => {
        const levels = await browser.execute(() =>
          Object.fromEntries([...document.querySelectorAll('[role="meter"]')].map((m) => [document.getElementById(m.getAttribute("aria-labelledby"))?.textContent, Number(m.getAttribute("aria-valuenow"))])),
        );
        peak = Math.max(peak, levels["Audio de la aplicación"] ?? 0);
        return whole.code !== undefined;
      },
      60000,
      "the whole-output recording",
    );
    assert.equal(await whole.exited, 0, whole.output());
    assert.ok(peak > 0, "the application's level bar never moved");
    await (await button(browser, "Detener grabación")).click();
    await (await browser.$("h2=Grabación completada")).waitForExist({ timeout: 20000 });
    await (await browser.$("button=Guardar audio MP3 para usarlo después en la web")).click();
    await (await browser.$("div*=Audio guardado como MP3.")).waitForExist({ timeout: 20000 });

    const chosenWav = path.join(work, "chosen.wav");
    await run("mpg123", ["-q", "-w", chosenWav, exportPath]);
    const id = /"id":"([0-9a-f-]+)"/.exec(whole.output())?.[1];
    assert.ok(id, whole.output());
    const wholeWav = path.join(work, "whole.wav");
    await run("mpg123", ["-q", "-w", wholeWav, path.join(work, "cli-data", "com.quorella.desktop", "recordings", `${id}.mp3`)]);
    const toneChosen = await toneDb(chosenWav, 1, 7);
    const toneWhole = await toneDb(wholeWav, 1, 7);
    const speech = await speechDb(chosenWav, 1, 7);
    assert.ok(toneWhole - toneChosen >= 30, `1 kHz band: chosen application ${toneChosen} dB, whole output ${toneWhole} dB`);
    assert.ok(speech > -45, `speech band in the chosen application's recording: ${speech} dB`);
  });
});
