// The recording screen in the real window, end to end: the app under Xvfb signs in to
// quorella-local and records from a private PulseAudio server (suite 55-recording sets both up and
// exports PULSE_SERVER and QUORELLA_E2E_ACCOUNT). Spanish speech goes into a virtual microphone and
// into the default sink; the test unplugs and plugs the microphone, exports the MP3 and decodes it,
// ends the app the hard way in the middle of a recording and finds the recording again, and starts
// with no microphone at all. Screenshots land in $QUORELLA_SCREENSHOTS.
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { existsSync, mkdirSync, readdirSync, rmSync } from "node:fs";
import path from "node:path";
import { promisify } from "node:util";
import { after, before, describe, test } from "node:test";
import { button, buttonWithText, clockSeconds, openApp, pageReady, pause, signIn, tempDir, waitFor, windowScreenshot } from "../harness.js";

const run = promisify(execFile);
// --- sound --------------------------------------------------------------------------------------

// Spanish speech as raw mono float32le 48 kHz, repeated to about `seconds`.
async function speech(dir, name, text, voice, seconds) {
  const wav = path.join(dir, `${name}.wav`);
  const raw = path.join(dir, `${name}.raw`);
  await run("espeak-ng", ["-v", voice, "-s", "150", "-w", wav, text]);
  await run("sox", [wav, "-r", "48000", "-c", "1", "-b", "32", "-e", "floating-point", "-t", "raw", raw, "pad", "0", "0.4", "repeat", String(Math.ceil(seconds / 3))]);
  return raw;
}

async function silence(dir, seconds) {
  const raw = path.join(dir, "silence.raw");
  await run("sox", ["-n", "-r", "48000", "-c", "1", "-b", "32", "-e", "floating-point", "-t", "raw", raw, "trim", "0", String(seconds)]);
  return raw;
}

// One continuous player per sink; `play` starts the new sound before the old one stops, so the
// sink never idles (an idle null sink renders in 2-second blocks).
function players() {
  const playing = new Map();
  return {
    play(sink, raw) {
      const child = spawn("pacat", ["-p", `--device=${sink}`, "--latency-msec=80", "--raw", "--format=float32le", "--rate=48000", "--channels=1", raw], { stdio: "ignore" });
      const old = playing.get(sink);
      playing.set(sink, child);
      if (old) setTimeout(() => old.kill("SIGTERM"), 100);
    },
    stopAll() {
      for (const child of playing.values()) child.kill("SIGTERM");
      playing.clear();
    },
  };
}

const pactl = async (...args) => (await run("pactl", args)).stdout;
async function unplug(source) {
  const modules = await pactl("list", "short", "modules");
  const line = modules.split("\n").find((l) => l.includes(`source_name=${source} `));
  assert.ok(line, `no module for ${source}`);
  await pactl("unload-module", line.split("\t")[0]);
}
const microphones = {
  mic1: ["USB Microphone", "s16le", "44100", "1"],
  mic2: ["Webcam Microphone", "float32le", "48000", "2"],
};
async function plug(source) {
  const [description, format, rate, channels] = microphones[source];
  const map = channels === "1" ? ["channel_map=mono", "master_channel_map=mono"] : [];
  await pactl(
    "load-module",
    "module-remap-source",
    `source_name=${source}`,
    `master=${source}_feed.monitor`,
    `format=${format}`,
    `rate=${rate}`,
    `channels=${channels}`,
    ...map,
    `source_properties="device.description='${description}' device.class=sound"`,
  );
}

// RMS level in dB of seconds FROM..TO of a WAV file ("-inf" for silence).
async function rmsDb(wav, from, to) {
  const { stderr } = await run("sox", [wav, "-n", "trim", String(from), `=${to}`, "stats"]);
  const line = stderr.split("\n").find((l) => l.startsWith("RMS lev dB"));
  const value = Number(line?.trim().split(/\s+/)[3]);
  return Number.isFinite(value) ? value : -200;
}

// --- the window ---------------------------------------------------------------------------------

// A screenshot in each theme, back in the light one after.
async function screenshots(browser, name) {
  for (const theme of ["light", "dark"]) {
    await browser.execute((t) => document.documentElement.classList.toggle("dark", t === "dark"), theme);
    await pause(300);
    await screenshot(`${name}-${theme}.png`);
  }
  await browser.execute(() => document.documentElement.classList.remove("dark"));
}

const clock = clockSeconds;
const screenshot = windowScreenshot;

// Each level bar's value as assistive technology reads it, and as drawn: the share of the bar the
// web view leaves unclipped, from the clip it computed, in percent (named "<label> (dibujado)").
const meters = (browser) =>
  browser.execute(() =>
    Object.fromEntries(
      [...document.querySelectorAll('[role="meter"]')].flatMap((m) => {
        const name = document.getElementById(m.getAttribute("aria-labelledby"))?.textContent;
        const clip = getComputedStyle(m.firstElementChild).clipPath;
        const hidden = /^inset\(0px ([\d.]+)%/.exec(clip);
        return [
          [name, Number(m.getAttribute("aria-valuenow"))],
          [`${name} (dibujado)`, hidden ? Math.round(100 - Number(hidden[1])) : clip],
        ];
      }),
    ),
  );

// The record button as the web view computed it: its transition and the blur of each of its
// shadows ("<colour> <x> <y> <blur> <spread>"). A transition or a blur makes the web view paint
// frames or a blurred mask again while the screen changes and under the running clock.
const recordButtonLook = (browser, label) =>
  browser.execute((l) => {
    const style = getComputedStyle(document.querySelector(`button[aria-label="${l}"]`));
    const blurs = [...style.boxShadow.matchAll(/\)\s+(?:-?[\d.]+px\s+){2}([\d.]+)px/g)].map((m) => Number(m[1]));
    return { transition: style.transitionDuration, shadows: blurs.length, blurs: blurs.filter((b) => b > 0) };
  }, label);

const activeMicrophone = (browser) => browser.execute(() => document.querySelector('[data-testid="active-microphone"]')?.textContent ?? null);

// Waits until the clock reads at least `seconds`, keeping the highest level each bar showed.
async function recordUntil(browser, seconds, peaks = {}) {
  await waitFor(
    async () => {
      for (const [name, value] of Object.entries(await meters(browser))) peaks[name] = Math.max(peaks[name] ?? 0, value);
      return ((await clock(browser)) ?? 0) >= seconds;
    },
    seconds * 1000 + 30000,
    `the clock to reach ${seconds} s`,
  );
  return peaks;
}

describe("the recording screen in the real window", () => {
  let work;
  let dataHome;
  let exportPath;
  let sound;
  let app;
  let browser;
  let voices;
  const recordings = () => path.join(dataHome, "com.quorella.desktop", "recordings");

  before(async () => {
    work = tempDir("quorella-recording-");
    dataHome = path.join(work, "data");
    mkdirSync(dataHome);
    exportPath = path.join(work, "exported.mp3");
    voices = {
      microphone: await speech(work, "mic", "Buenos días a todos, empezamos la reunión del presupuesto.", "es", 90),
      system: await speech(work, "sys", "Gracias, desde la oficina de Valencia os escuchamos bien.", "es+f3", 90),
      quiet: await silence(work, 90),
    };
    sound = players();
    sound.play("mic1_feed", voices.microphone);
    sound.play("mic2_feed", voices.quiet);
    sound.play("meeting", voices.quiet);
    await pause(2500);
    app = await openApp({ dataHome, env: { QUORELLA_TEST_SAVE_PATH: exportPath } });
    browser = app.browser;
    await signIn(browser);
  });

  after(async () => {
    await app?.close();
    sound?.stopAll();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  // Seconds of the first recording at which the microphone's voice gave way to the system's, and
  // at which the system's ended.
  let switched;
  let systemEnded;

  test("records the microphone and the system audio: the clock runs and both level bars move", async () => {
    const picker = await browser.$("#microphone-picker");
    await picker.selectByAttribute("value", "pulse:mic1");
    await screenshots(browser, "recording-idle");
    const idleLook = await recordButtonLook(browser, "Iniciar grabación");
    await (await button(browser, "Iniciar grabación")).click();
    await (await button(browser, "Detener grabación")).waitForExist({ timeout: 20000 });
    assert.equal(await activeMicrophone(browser), "USB Microphone");
    for (const look of [idleLook, await recordButtonLook(browser, "Detener grabación")]) {
      assert.deepEqual(look, { transition: "0s", shadows: look.shadows, blurs: [] });
      assert.ok(look.shadows > 0, "the button keeps its halo");
    }

    const peaks = await recordUntil(browser, 5);
    switched = await clock(browser);
    sound.play("mic1_feed", voices.quiet);
    sound.play("meeting", voices.system);
    await recordUntil(browser, switched + 5, peaks);
    systemEnded = await clock(browser);
    sound.play("meeting", voices.quiet);
    sound.play("mic1_feed", voices.microphone);
    for (const bar of ["Tu micrófono", "Audio del sistema", "Tu micrófono (dibujado)", "Audio del sistema (dibujado)"]) {
      assert.ok(peaks[bar] > 0, `${bar}: ${JSON.stringify(peaks)}`);
    }
    await screenshots(browser, "recording-live");
  });

  test("an unplugged microphone shows the notice and the recording goes on; plugged back, its name returns", async (t) => {
    await unplug("mic1");
    let plugged = false;
    t.after(async () => {
      if (!plugged) await plug("mic1");
    });
    const banner = await browser.$('button[aria-label="Descartar el aviso"]');
    await banner.waitForExist({ timeout: 20000 });
    // Another microphone stands in for it, by its own name.
    await waitFor(async () => !["USB Microphone", null].includes(await activeMicrophone(browser)), 20000, "the stand-in's name");
    const during = await clock(browser);
    await recordUntil(browser, during + 2);
    assert.ok(await (await button(browser, "Detener grabación")).isExisting());
    await screenshots(browser, "recording-notice");

    await plug("mic1");
    plugged = true;
    await waitFor(async () => (await activeMicrophone(browser)) === "USB Microphone", 20000, "the microphone's name back");
  });

  test("stops, shows the length, exports the MP3 through the save dialog's hook, and the file holds both voices", async () => {
    const before = await clock(browser);
    await (await button(browser, "Detener grabación")).click();
    const heading = await browser.$("h2=Grabación completada");
    await heading.waitForExist({ timeout: 20000 });
    const length = await browser.execute(() => document.querySelector("#finished-heading")?.parentElement?.querySelector("strong")?.textContent);
    const [minutes, seconds] = length.split(":").map(Number);
    assert.ok(minutes * 60 + seconds >= before - 1 && minutes * 60 + seconds <= before + 5, `length ${length} after a clock of ${before} s`);
    await screenshots(browser, "recording-finished");

    await (await buttonWithText(browser, "Guardar audio MP3 para usarlo después en la web")).click();
    await (await browser.$("div*=Audio guardado como MP3.")).waitForExist({ timeout: 20000 });
    assert.ok(existsSync(exportPath));

    const wav = path.join(work, "exported.wav");
    await run("mpg123", ["-q", "-w", wav, exportPath]);
    const microphone = await rmsDb(wav, 1, switched - 0.5);
    const system = await rmsDb(wav, switched + 1.5, systemEnded - 0.5);
    assert.ok(microphone > -35, `microphone's voice at 1..${switched - 0.5} s: ${microphone} dB`);
    assert.ok(system > -35, `system's voice at ${switched + 1.5}..${systemEnded - 0.5} s: ${system} dB`);

    // Done with it: removed from the store.
    await (await buttonWithText(browser, "Descartar")).click();
    await (await button(browser, "Iniciar grabación")).waitForExist({ timeout: 20000 });
    await waitFor(() => readdirSync(recordings()).length === 0, 10000, "the discarded files to go");
  });

  test("a recording cut off by killing the app is listed again with its length, taken up and discarded", async () => {
    await (await button(browser, "Iniciar grabación")).click();
    await (await button(browser, "Detener grabación")).waitForExist({ timeout: 20000 });
    await recordUntil(browser, 8);
    const recorded = await clock(browser);
    for (const pid of app.appPids()) process.kill(pid, "SIGKILL");
    await app.close();

    app = await openApp({ dataHome, env: { QUORELLA_TEST_SAVE_PATH: exportPath } });
    browser = app.browser;
    await pageReady(browser);
    const heading = await browser.$("h2=Grabaciones sin procesar (1)");
    await heading.waitForExist({ timeout: 30000 });
    const row = await browser.execute(() => {
      const item = document.querySelector("li[data-recording-id]");
      return { id: item.getAttribute("data-recording-id"), text: item.textContent };
    });
    // "{date}, {length}" and under it the kind.
    const [minutes, seconds] = row.text.match(/, (\d\d):(\d\d)Sesión interrumpida, audio recuperado/).slice(1).map(Number);
    assert.ok(Math.abs(minutes * 60 + seconds - recorded) <= 5, `listed ${row.text} after ${recorded} s of recording`);
    await screenshots(browser, "recording-pending");

    await (await buttonWithText(browser, "Procesar")).click();
    await (await browser.$("h2=Grabación completada")).waitForExist({ timeout: 20000 });
    await (await buttonWithText(browser, "Descartar")).click();
    await (await button(browser, "Iniciar grabación")).waitForExist({ timeout: 20000 });
    await waitFor(() => !readdirSync(recordings()).some((name) => name.startsWith(row.id)), 10000, "the files to go");
    assert.equal(await browser.$("h2*=Grabaciones sin procesar").isExisting(), false);
  });

  test("starting without any microphone shows the engine's Spanish error and the app stays usable", async () => {
    await unplug("mic1");
    await unplug("mic2");
    try {
      await (await button(browser, "Iniciar grabación")).click();
      const alert = await browser.$('[role="alert"]');
      await alert.waitForExist({ timeout: 20000 });
      assert.match(await alert.getText(), /^No encontramos ningún micrófono conectado\.$/);
      assert.equal(await alert.getAttribute("data-tone"), "error");
      await screenshots(browser, "recording-error");
      assert.ok(await (await button(browser, "Iniciar grabación")).isEnabled());
      await (await browser.$("button*=Ajustes")).click();
      await (await browser.$("h2=Cuenta y Suscripción")).waitForExist({ timeout: 10000 });
      await (await browser.$("button*=Grabar reunión")).click();
      await (await button(browser, "Iniciar grabación")).waitForExist({ timeout: 10000 });
    } finally {
      await plug("mic1");
      await plug("mic2");
    }
  });
});
