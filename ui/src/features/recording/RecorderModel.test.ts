import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { formatDuration } from "../../lib/format";
import { MICROPHONE_KEY, TRIM_SILENCE_KEY } from "../../lib/preferences";
import { deferred, installFakeEngine, installFakeNetwork, installFakeShell, type FakeEngine, type FakeNetwork, type FakeShell } from "../../testing";
import { RecorderModel, TICK_INTERVAL_MS } from "./RecorderModel";
import { commandErrorText, lengthWarning, levelPercent, waveformHeights } from "./texts";

// The model on the real bridge code; the window's side of the bridge and the engine behind it are
// the fakes at the page's edge.
let network: FakeNetwork;
let shell: FakeShell;
let engine: FakeEngine;
const models: RecorderModel[] = [];

beforeEach(() => {
  network = installFakeNetwork();
  shell = installFakeShell(network);
  engine = installFakeEngine(shell);
});
afterEach(() => {
  for (const model of models.splice(0)) model.dispose();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

/** Lets every answer that is already given reach the model. */
const settle = async () => {
  for (let i = 0; i < 10; i++) await new Promise((resolve) => setTimeout(resolve, 0));
};

async function opened(): Promise<RecorderModel> {
  const model = new RecorderModel();
  models.push(model);
  model.open();
  await settle();
  return model;
}

const commandsSent = () => network.requests.map((request) => request.url.pathname.replace("/__ipc/", ""));
const refuse = (code: string, message: string) => () => {
  throw { code, message };
};

describe("creation", () => {
  it("asks its five questions at once, then shows the answers", async () => {
    const held = ["system_audio_backend", "is_recording", "pending_recordings", "input_devices", "audio_windows"].map((name) => {
      const answer = deferred<unknown>();
      shell.command(name, () => answer.promise);
      return answer;
    });
    const model = new RecorderModel();
    models.push(model);
    model.open();
    await settle();
    expect(commandsSent().sort()).toEqual(["audio_windows", "input_devices", "is_recording", "pending_recordings", "system_audio_backend"]);

    const meta = { id: "19b-1", startedAtMs: 1_700_000_000_000, seconds: 12.5, finished: false, systemAudio: true };
    const [backend, recording, pending, devices, windows] = held;
    backend.resolve("pulse");
    recording.resolve(false);
    pending.resolve([meta]);
    devices.resolve(engine.devices);
    windows.resolve([{ id: "w1", pid: 7, title: "Reunión" }]);
    await settle();
    expect(model.get()).toMatchObject({
      state: "idle",
      systemAudio: "pulse",
      systemAudioAvailable: true,
      includeSystemAudio: true,
      pending: [meta],
      devices: engine.devices,
      windows: [{ id: "w1", pid: 7, title: "Reunión" }],
    });
  });

  it("loads empty lists when the lists cannot be read", async () => {
    for (const name of ["pending_recordings", "input_devices", "audio_windows"]) shell.command(name, refuse("io", "No pudimos leer"));
    engine.windows = [{ id: "w1", pid: 7, title: "Reunión" }];
    const model = await opened();
    expect(model.get()).toMatchObject({ pending: [], devices: [], windows: [], error: null });
  });

  it("asks for the system audio until the answer arrives; a backend without it turns it off", async () => {
    const backend = deferred<string>();
    shell.command("system_audio_backend", () => backend.promise);
    const model = await opened();
    expect(model.get()).toMatchObject({ systemAudioAvailable: false, includeSystemAudio: true });
    await model.start();
    expect(shell.calls("start_recording")[0]).toMatchObject({ includeSystemAudio: true });
    await model.reset();

    backend.resolve("none");
    await settle();
    expect(model.get()).toMatchObject({ systemAudio: "none", systemAudioAvailable: false, includeSystemAudio: false });
    await model.start();
    expect(shell.calls("start_recording")[1]).toMatchObject({ includeSystemAudio: false });
  });

  it("shows a recording the engine is already making; the clock comes with the next tick and stop loads it", async () => {
    engine.running = { id: "19b-9", seconds: 0, started: { id: "19b-9", systemAudio: true, microphone: "USB Microphone", warning: null } };
    const model = await opened();
    expect(model.get()).toMatchObject({ state: "recording", currentId: null, activeMicrophone: null, warning: null });
    expect(model.live.get().elapsed).toBe(0);
    engine.tick(30.4, 0.3, 0.1, 31.6);
    expect(model.live.get()).toEqual({ seconds: 30, elapsed: 32, levels: { microphone: 0.3, system: 0.1 } });
    await model.stop();
    expect(model.get()).toMatchObject({ state: "ready", currentId: "19b-9", seconds: 65 });
    expect(model.get().blob?.size).toBe(4096);
  });

  it("reads the stored microphone once, and a new choice is stored or removed", async () => {
    window.localStorage.setItem(MICROPHONE_KEY, "pulse:mic2");
    const model = await opened();
    expect(model.get().microphone).toBe("pulse:mic2");
    model.setMicrophone(null);
    expect(window.localStorage.getItem(MICROPHONE_KEY)).toBeNull();
    model.setMicrophone("pulse:mic1");
    expect(window.localStorage.getItem(MICROPHONE_KEY)).toBe("pulse:mic1");
    expect(model.get().microphone).toBe("pulse:mic1");
  });

  it("reloads devices and windows whenever the window gains focus, until it is disposed", async () => {
    const model = await opened();
    engine.devices = [{ id: "pulse:mic3", name: "Headset", isDefault: true }];
    window.dispatchEvent(new Event("focus"));
    await settle();
    expect(model.get().devices).toEqual(engine.devices);
    expect(shell.calls("audio_windows")).toHaveLength(2);
    model.dispose();
    window.dispatchEvent(new Event("focus"));
    await settle();
    expect(shell.calls("input_devices")).toHaveLength(2);
  });
});

describe("recording", () => {
  it("starts with the choices and the trim preference, and takes the engine's microphone and warning", async () => {
    window.localStorage.setItem(TRIM_SILENCE_KEY, "false");
    engine.nextStart = { warning: "No pudimos capturar el audio del sistema." };
    const model = await opened();
    model.setMicrophone("pulse:mic2");
    await model.start();
    expect(shell.calls("start_recording")).toEqual([{ includeSystemAudio: true, microphone: "pulse:mic2", applicationWindow: null, trimSilence: false }]);
    expect(model.get()).toMatchObject({
      state: "recording",
      busy: false,
      currentId: engine.running?.id,
      activeMicrophone: "Webcam Microphone",
      warning: "No pudimos capturar el audio del sistema.",
      error: null,
    });
  });

  it.each([
    ["the engine's text", { code: "unavailable", message: "No encontramos ningún micrófono conectado." }, "No encontramos ningún micrófono conectado."],
    ["the fallback for a blank text", { code: "internal", message: "  " }, "No pudimos empezar a grabar. Revisa el micrófono en la configuración de sonido del sistema."],
  ])("a failed start shows %s and stays idle", async (_, thrown, shown) => {
    shell.command("start_recording", () => {
      throw thrown;
    });
    const model = await opened();
    await model.start();
    expect(model.get()).toMatchObject({ state: "idle", busy: false, error: shown });
  });

  it("starts once however often start is pressed while the engine answers", async () => {
    const model = await opened();
    await Promise.all([model.start(), model.start(), model.start()]);
    expect(shell.calls("start_recording")).toHaveLength(1);
    expect(model.get()).toMatchObject({ state: "recording", error: null });
  });

  it("rounds each tick (halves up) and ignores ticks when nothing records", async () => {
    const model = await opened();
    engine.tick(5, 0.9, 0.9);
    expect(model.live.get().seconds).toBe(0);
    await model.start();
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
    const cases: Array<[number, number, number]> = [
      [2.5, 3.49, 3],
      [7.49, 7.5, 7],
      [0.2, 1.7, 0],
    ];
    for (const [seconds, elapsed, rounded] of cases) {
      engine.tick(seconds, 1.4, -0.2, elapsed);
      expect(model.live.get()).toEqual({ seconds: rounded, elapsed: Math.round(elapsed), levels: { microphone: 1, system: 0 } });
      vi.advanceTimersByTime(TICK_INTERVAL_MS);
    }
  });

  it("wakes the screen at most ten times a second, always ending on the latest tick", async () => {
    const model = await opened();
    await model.start();
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
    let wakes = 0;
    model.live.subscribe(() => (wakes += 1));
    for (let i = 1; i <= 100; i++) {
      engine.tick(i / 100, i / 100, 0);
      vi.advanceTimersByTime(10); // a hundred ticks a second for one second
    }
    vi.advanceTimersByTime(TICK_INTERVAL_MS);
    expect(wakes).toBeLessThanOrEqual(11);
    expect(model.live.get()).toMatchObject({ seconds: 1, levels: { microphone: 1, system: 0 } });
    // Other state is untouched by ticks: the screen's main view does not re-render.
    let mainWakes = 0;
    model.subscribe(() => (mainWakes += 1));
    engine.tick(2, 0.5, 0.5);
    vi.advanceTimersByTime(TICK_INTERVAL_MS);
    expect(mainWakes).toBe(0);
  });

  it("stops, loads the recording and lists the others again", async () => {
    engine.recordedSeconds = 64.5;
    engine.trimmedSeconds = 21.5;
    engine.recordedBytes = 1234;
    const model = await opened();
    await model.start();
    engine.tick(60, 0.5, 0.5);
    const listed = shell.calls("pending_recordings").length;
    await model.stop();
    await settle();
    expect(model.get()).toMatchObject({ state: "ready", seconds: 65, trimmedSeconds: 22, busy: false });
    expect(model.get().blob).toMatchObject({ size: 1234, type: "audio/mpeg" });
    expect(model.live.get()).toEqual({ seconds: 0, elapsed: 0, levels: { microphone: 0, system: 0 } });
    expect(shell.calls("read_recording")).toEqual([{ id: model.get().currentId }]);
    expect(shell.calls("pending_recordings").length).toBe(listed + 1);
  });

  it.each([
    ["stop", "stop_recording", { code: "empty_recording", message: "La grabación salió vacía. Revisa que el micrófono esté disponible." }, "La grabación salió vacía. Revisa que el micrófono esté disponible."],
    ["the read", "read_recording", { code: "not_found", message: "Esa grabación ya no está en el equipo." }, "Esa grabación ya no está en el equipo."],
    ["stop without a text", "stop_recording", { code: "internal", message: "" }, "No pudimos cerrar la grabación."],
  ])("a failure of %s returns to idle with its text and lists the recordings again", async (_, command, thrown, shown) => {
    const model = await opened();
    await model.start();
    shell.command(command, () => {
      throw thrown;
    });
    const listed = shell.calls("pending_recordings").length;
    await model.stop();
    await settle();
    expect(model.get()).toMatchObject({ state: "idle", busy: false, blob: null, error: shown });
    expect(shell.calls("pending_recordings").length).toBe(listed + 1);
  });

  it("a notice replaces the last one, names the microphone in use and reloads the devices", async () => {
    const model = await opened();
    await model.start();
    const devices = shell.calls("input_devices").length;
    engine.notice({ source: "system", device: "Meeting Speakers", code: "system_silent", message: "Sin audio", kind: "warning", settings: true });
    expect(model.get().activeMicrophone).toBe("USB Microphone");
    const switched = { source: "microphone", device: "Webcam Microphone", code: "microphone_back" as const, message: "Volvimos a grabar con Webcam Microphone.", kind: "info" as const, settings: false };
    engine.notice(switched);
    await settle();
    expect(model.get()).toMatchObject({ notice: switched, activeMicrophone: "Webcam Microphone" });
    expect(shell.calls("input_devices").length).toBe(devices + 2);
    model.dismissNotice();
    expect(model.get().notice).toBeNull();
  });

  // The code tells what became of the microphone, whatever the text says: a notice that names the
  // microphone which stopped responding does not make it the one in use.
  it.each([
    ["microphone_substituted", "Built-in", "Built-in"],
    ["microphone_switched", "Built-in", "Built-in"],
    ["microphone_back", "Built-in", "Built-in"],
    ["microphone_none", "USB Microphone", null],
    ["microphone_lost", null, null],
    ["microphone_switch_failed", null, null],
    ["output_switched", "Built-in", "USB Microphone"],
  ] as const)("a %s notice naming %s leaves %s as the microphone in use", async (code, device, active) => {
    const model = await opened();
    await model.start();
    engine.notice({ source: "microphone", device, code, message: "Ahora se graba con Built-in.", kind: "info", settings: false });
    expect(model.get()).toMatchObject({ notice: { code }, activeMicrophone: active });
  });

  it("a notice goes with the recording that produced it: cleared by the stop, a late one is not shown", async () => {
    const model = await opened();
    const unplugged = { source: "microphone", device: null, code: "microphone_lost" as const, message: "Se desconectó el micrófono.", kind: "warning" as const, settings: true };
    engine.notice(unplugged);
    expect(model.get().notice).toBeNull(); // nothing records yet
    await model.start();
    engine.notice(unplugged);
    expect(model.get().notice).toEqual(unplugged);
    await model.stop();
    await settle();
    expect(model.get()).toMatchObject({ state: "ready", notice: null });
    engine.notice(unplugged);
    expect(model.get().notice).toBeNull();
    model.keep();
    await model.start();
    engine.notice(unplugged);
    engine.fail("La grabación terminó de forma inesperada.");
    expect(model.get()).toMatchObject({ state: "idle", notice: null });
  });

  it("a failure in the engine ends the recording with its text, then stops and lists again", async () => {
    const model = await opened();
    await model.start();
    engine.tick(12, 0.4, 0.4);
    engine.fail("La grabación terminó de forma inesperada.");
    expect(model.get()).toMatchObject({ state: "idle", currentId: null, error: "La grabación terminó de forma inesperada." });
    expect(model.live.get().levels).toEqual({ microphone: 0, system: 0 });
    await settle();
    expect(shell.calls("stop_recording")).toHaveLength(1);
    expect(model.get().pending.map((meta) => meta.finished)).toEqual([false]);
  });
});

describe("recordings in the store", () => {
  const plant = (seconds: number, id = "19b-7") => engine.recordings.push({ id, startedAtMs: 1_700_000_000_000, seconds, finished: false, systemAudio: true, bytes: 2048 });

  it("takes a listed recording up, or says why it cannot", async () => {
    plant(12.5);
    const model = await opened();
    await model.recover(model.get().pending[0]);
    expect(model.get()).toMatchObject({ state: "ready", currentId: "19b-7", seconds: 13, trimmedSeconds: 0 });
    expect(model.get().blob?.size).toBe(2048);
    model.keep();
    await settle();
    expect(model.get()).toMatchObject({ state: "idle", currentId: null, blob: null, seconds: 0 });
    expect(model.get().pending).toHaveLength(1);

    engine.recordings = [];
    await model.recover({ id: "19b-7", startedAtMs: 0, seconds: 12.5, finished: false, systemAudio: true });
    await settle();
    expect(model.get()).toMatchObject({ state: "idle", error: "Esa grabación ya no está en el equipo.", pending: [] });
  });

  it("discards a listed recording without asking, also when it failed, and forgets it as the current one", async () => {
    plant(3);
    const model = await opened();
    await model.recover(model.get().pending[0]);
    await model.discard("19b-7");
    await settle();
    expect(model.get()).toMatchObject({ currentId: null, pending: [] });
    plant(4, "19b-8");
    shell.command("discard_recording", refuse("io", "No pudimos borrar"));
    await model.discard("19b-8");
    await settle();
    expect(model.get()).toMatchObject({ pending: [expect.objectContaining({ id: "19b-8" })], error: null });
  });

  it.each([
    ["written", () => (engine.saveAnswer = true), { savedAudio: true, saveError: null }],
    ["dialog closed", () => (engine.saveAnswer = false), { savedAudio: false, saveError: null }],
    ["failed with the engine's text", () => shell.command("save_recording", refuse("io", "No pudimos guardar el audio: disco lleno")), { savedAudio: false, saveError: "No pudimos guardar el audio: disco lleno" }],
    ["failed without a text", () => shell.command("save_recording", refuse("internal", "")), { savedAudio: false, saveError: "No pudimos guardar el audio." }],
  ])("an export that was %s", async (_, arrange, outcome) => {
    plant(3);
    const model = await opened();
    arrange();
    const saving = model.save("19b-7");
    expect(model.get().savingId).toBe("19b-7");
    await saving;
    expect(model.get()).toMatchObject({ savingId: null, ...outcome });
  });

  it("runs one export at a time", async () => {
    plant(3);
    plant(4, "19b-8");
    const dialog = deferred<boolean>();
    shell.command("save_recording", () => dialog.promise);
    const model = await opened();
    const first = model.save("19b-7");
    await model.save("19b-8");
    dialog.resolve(true);
    await first;
    expect(shell.calls("save_recording")).toEqual([{ id: "19b-7" }]);
    expect(model.get()).toMatchObject({ savingId: null, savedAudio: true });
  });

  it.each([
    ["reset while recording cancels it", "recording", "reset", "cancel_recording"],
    ["reset of a loaded recording removes it", "ready", "reset", "discard_recording"],
    ["consume removes the loaded recording", "ready", "consume", "discard_recording"],
  ] as const)("%s", async (_, where, operation, command) => {
    const model = await opened();
    await model.start();
    if (where === "ready") await model.stop();
    const id = where === "ready" ? model.get().currentId : null;
    await model[operation]();
    await settle();
    expect(shell.calls(command)).toEqual([id ? { id } : {}]);
    expect(model.get().currentId).toBeNull();
    if (operation === "reset") expect(model.get()).toMatchObject({ state: "idle", blob: null, pending: [] });
  });

  it("drops the answers that arrive after the screen is gone", async () => {
    const model = await opened();
    await model.start();
    const stopped = deferred<unknown>();
    shell.command("stop_recording", () => stopped.promise);
    const stopping = model.stop();
    model.dispose();
    stopped.resolve({ id: "19b-1", seconds: 3, bytes: 10, trimmedSeconds: 0 });
    await stopping;
    engine.tick(99, 1, 1);
    engine.fail("Falla");
    expect(model.get()).toMatchObject({ state: "recording", busy: true, error: null });
    expect(model.live.get().seconds).toBe(0);
    expect(shell.calls("read_recording")).toEqual([]);
  });
});

describe("texts and displays", () => {
  it.each([
    [0, "00:00"],
    [65, "01:05"],
    [3599, "59:59"],
    [3600, "1:00:00"],
    [3725, "1:02:05"],
    [6553, "1:49:13"],
    [36_000, "10:00:00"],
    [-3, "00:00"],
    [Number.NaN, "00:00"],
  ])("formatDuration(%d) is %s", (seconds, shown) => {
    expect(formatDuration(seconds)).toBe(shown);
  });

  it.each([
    [5952, null],
    [5953, "Quedan 10:00 para llegar al máximo que se puede subir (1:49:13). Detén la grabación y genera el acta antes de eso."],
    [6552, "Quedan 00:01 para llegar al máximo que se puede subir (1:49:13). Detén la grabación y genera el acta antes de eso."],
    [6553, "La grabación pasó de 1:49:13 y ya no cabe en una subida. Puedes detenerla y queda guardada en el equipo, pero el acta necesita una grabación más corta."],
    [9000, "La grabación pasó de 1:49:13 y ya no cabe en una subida. Puedes detenerla y queda guardada en el equipo, pero el acta necesita una grabación más corta."],
  ])("at %d s the line under the clock warns: %s", (seconds, line) => {
    expect(lengthWarning(seconds)).toBe(line);
  });

  it("draws the waveform as an arch between 4 and 26 pixels", () => {
    const quiet = waveformHeights(0);
    expect(Math.min(...quiet)).toBeGreaterThanOrEqual(4);
    const fifth = waveformHeights(0.2); // scale 0.5
    expect(fifth[0]).toBeCloseTo(0.5 * 26 * 0.2 + 3);
    expect(fifth[7]).toBeCloseTo(0.5 * 26 * (Math.sin((7 / 15) * Math.PI) * 0.8 + 0.2) + 1);
    const loud = waveformHeights(0.5);
    expect(loud).toEqual(waveformHeights(0.9));
    expect(loud[7]).toBe(26);
    expect(loud[8]).toBe(26);
    expect(loud[0]).toBeLessThan(loud[4]);
  });

  it.each([
    [0.2, 20],
    [0.004, 0],
    [0.995, 100],
    [1.7, 100],
    [-1, 0],
  ])("a level of %d fills %d percent", (level, percent) => {
    expect(levelPercent(level)).toBe(percent);
  });

  it("shows the engine's text, an error's message or the fallback", () => {
    expect(commandErrorText("Ya hay una grabación en curso.", "x")).toBe("Ya hay una grabación en curso.");
    expect(commandErrorText(new Error("Sin disco"), "x")).toBe("Sin disco");
    expect(commandErrorText({ message: " " }, "x")).toBe("x");
    expect(commandErrorText(undefined, "x")).toBe("x");
  });
});
