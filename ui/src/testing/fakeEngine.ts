// The recording engine behind the fake shell: answers the engine's commands from a small store of
// recordings and one running recording, as the native side does, and sends its events. A test
// scripts a different answer for one command with `shell.command(name, …)` after installing it.
import type { AudioWindow, InputDevice, Notice, RecordingMeta, Started } from "../lib/bridge";
import type { FakeShell } from "./fakeShell";

export interface FakeRecording extends RecordingMeta {
  bytes: number;
}

export interface FakeEngine {
  shell: FakeShell;
  backend: string;
  devices: InputDevice[];
  windows: AudioWindow[];
  /** The store's recordings, newest first (the running one is not listed). */
  recordings: FakeRecording[];
  /** The running recording, if any. */
  running: { id: string; seconds: number; started: Started } | null;
  /** What the next start answers (merged into the default). */
  nextStart: Partial<Started>;
  /** Length of the audio the next stop finds, in seconds. */
  recordedSeconds: number;
  trimmedSeconds: number;
  /** Size of the MP3 file the next stop writes. */
  recordedBytes: number;
  /** What a save dialog answers: true written, false closed. */
  saveAnswer: boolean;
  tick(seconds: number, microphoneLevel?: number, systemLevel?: number, elapsedSeconds?: number): void;
  notice(notice: Notice): void;
  fail(message: string): void;
}

let counter = 0;
const newId = () => `${(0x19b2c3d4e5f + counter).toString(16)}-${(++counter).toString(16)}`;

const refusal = (code: string, message: string) => ({ code, message });

export function installFakeEngine(shell: FakeShell, options: { backend?: string } = {}): FakeEngine {
  const engine: FakeEngine = {
    shell,
    backend: options.backend ?? "pulse",
    devices: [
      { id: "pulse:mic1", name: "USB Microphone", isDefault: true },
      { id: "pulse:mic2", name: "Webcam Microphone", isDefault: false },
    ],
    windows: [],
    recordings: [],
    running: null,
    nextStart: {},
    recordedSeconds: 65.4,
    trimmedSeconds: 0,
    recordedBytes: 4096,
    saveAnswer: true,
    tick: (seconds, microphoneLevel = 0.2, systemLevel = 0.1, elapsedSeconds = seconds) =>
      shell.emit("recording-tick", { seconds, elapsedSeconds, microphoneLevel, systemLevel }),
    notice: (notice) => shell.emit("recording-notice", notice),
    fail: (message) => {
      if (engine.running) {
        engine.recordings.unshift({ id: engine.running.id, startedAtMs: Date.now(), seconds: engine.recordedSeconds, finished: false, systemAudio: engine.running.started.systemAudio, bytes: engine.recordedBytes });
        engine.running = null;
      }
      shell.emit("recording-failed", { message });
    },
  };
  const find = (id: unknown) => engine.recordings.find((recording) => recording.id === id);

  shell.command("system_audio_backend", () => engine.backend);
  shell.command("is_recording", () => engine.running !== null);
  shell.command("input_devices", () => engine.devices);
  shell.command("audio_windows", () => engine.windows);
  shell.command("start_recording", (args) => {
    if (engine.running) throw refusal("busy", "Ya hay una grabación en curso.");
    const device = engine.devices.find((d) => d.id === args.microphone) ?? engine.devices.find((d) => d.isDefault);
    const started: Started = {
      id: newId(),
      systemAudio: args.includeSystemAudio === true,
      microphone: device?.name ?? "Micrófono",
      warning: null,
      ...engine.nextStart,
    };
    engine.running = { id: started.id, seconds: 0, started };
    return started;
  });
  shell.command("stop_recording", () => {
    const running = engine.running;
    if (!running) throw refusal("not_recording", "No hay ninguna grabación en curso.");
    engine.running = null;
    engine.recordings.unshift({ id: running.id, startedAtMs: Date.now(), seconds: engine.recordedSeconds, finished: true, systemAudio: running.started.systemAudio, bytes: engine.recordedBytes });
    return { id: running.id, seconds: engine.recordedSeconds, bytes: engine.recordedBytes, trimmedSeconds: engine.trimmedSeconds };
  });
  shell.command("cancel_recording", () => {
    engine.running = null;
    return null;
  });
  shell.command("pending_recordings", () => engine.recordings.map(({ bytes: _bytes, ...meta }) => meta));
  shell.command("read_recording", (args) => {
    const recording = find(args.id);
    if (!recording) throw refusal("not_found", "Esa grabación ya no está en el equipo.");
    return new Uint8Array(recording.bytes).buffer;
  });
  shell.command("save_recording", (args) => {
    if (!find(args.id)) throw refusal("not_found", "Esa grabación ya no está en el equipo.");
    return engine.saveAnswer;
  });
  shell.command("discard_recording", (args) => {
    engine.recordings = engine.recordings.filter((recording) => recording.id !== args.id);
    return null;
  });
  return engine;
}
