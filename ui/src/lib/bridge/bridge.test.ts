import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeNetwork, installFakeShell, type FakeNetwork, type FakeShell } from "../../testing";
import { TRIM_SILENCE_KEY } from "../preferences";
import { appVersion, BridgeError, invoke, isInShell, listen, onRecordingTick, readRecording, shellCall, startRecording, systemAudioBackend } from ".";

let network: FakeNetwork;
let shell: FakeShell;

beforeEach(() => {
  network = installFakeNetwork();
  shell = installFakeShell(network);
});
afterEach(() => vi.unstubAllGlobals());

const urls = () => network.requests.map((request) => request.url.href);

describe("bridge calls", () => {
  it("knows an ordinary browser page is not inside the window", () => {
    expect(isInShell()).toBe(false);
  });

  it("posts the arguments to the command's route and resolves to its JSON", async () => {
    await expect(systemAudioBackend()).resolves.toBe("pulse");
    expect(urls()).toEqual(["quorella://localhost/__ipc/system_audio_backend"]);
    expect(network.requests[0].json()).toEqual({});
  });

  it("rejects with an error whose message is the native side's text and whose code is its code", async () => {
    const gone = { code: "not_found", message: "Esa grabación ya no está en el equipo." };
    shell.command("read_recording", () => {
      throw gone;
    });
    shell.command("stop_recording", () => {
      throw "La grabación terminó de forma inesperada.";
    });
    shell.operation("open_url", () => {
      throw { code: "invalid_argument", message: "Falta el argumento «url» de open_url." };
    });
    const failures = await Promise.all([
      invoke("read_recording", { id: "a-b" }).catch((error: unknown) => error),
      invoke("stop_recording").catch((error: unknown) => error),
      shellCall("open_url", {}).catch((error: unknown) => error),
      invoke("is_recording").catch((error: unknown) => error), // nothing answers: the route is unknown
    ]);
    for (const failure of failures) expect(failure).toBeInstanceOf(BridgeError);
    expect(failures.map((failure) => ({ ...(failure as BridgeError), message: (failure as BridgeError).message }))).toEqual([
      expect.objectContaining(gone),
      expect.objectContaining({ code: "internal", message: "La grabación terminó de forma inesperada." }),
      expect.objectContaining({ code: "invalid_argument", message: "Falta el argumento «url» de open_url." }),
      expect.objectContaining({ code: "internal" }),
    ]);
  });

  it("wraps read_recording's raw bytes into an audio/mpeg blob", async () => {
    shell.command("read_recording", () => new Uint8Array([0xff, 0xfb, 1, 2]).buffer);
    const blob = await readRecording("1a-2b");
    expect(shell.calls("read_recording")).toEqual([{ id: "1a-2b" }]);
    expect(blob.type).toBe("audio/mpeg");
    expect(blob.size).toBe(4);
  });

  it("takes the native lane for engine commands when the window offers it, and the scheme for shell operations", async () => {
    shell = installFakeShell(network, { insideWindow: true });
    shell.command("read_recording", () => new Uint8Array([0xff, 0xfb, 9]).buffer);
    shell.command("discard_recording", () => {
      throw { code: "not_found", message: "Esa grabación ya no está en el equipo." };
    });
    expect(isInShell()).toBe(true); // a dev-server page inside the window
    const blob = await readRecording("1a-2b");
    expect(blob.size).toBe(3);
    await expect(invoke("discard_recording", { id: "1a-2b" })).rejects.toMatchObject({
      code: "not_found",
      message: "Esa grabación ya no está en el equipo.",
    });
    await expect(invoke("is_recording")).rejects.toMatchObject({ code: "unknown_command" });
    await appVersion();
    expect(shell.calls("read_recording")).toEqual([{ id: "1a-2b" }]);
    expect(shell.calls("discard_recording")).toEqual([{ id: "1a-2b" }]);
    expect(urls()).toEqual(["quorella://localhost/__shell/app_info"]);
  });

  it("reads the trim-silence preference when a recording starts", async () => {
    shell.command("start_recording", () => ({ id: "1-2", systemAudio: true, microphone: "Micrófono", warning: null }));
    window.localStorage.setItem(TRIM_SILENCE_KEY, "false");
    await startRecording({ includeSystemAudio: true, microphone: "pulse:mic", applicationWindow: null });
    window.localStorage.setItem(TRIM_SILENCE_KEY, "FALSE");
    await startRecording({ includeSystemAudio: false, microphone: null, applicationWindow: null });
    expect(shell.calls("start_recording")).toEqual([
      { includeSystemAudio: true, microphone: "pulse:mic", applicationWindow: null, trimSilence: false },
      { includeSystemAudio: false, microphone: null, applicationWindow: null, trimSilence: true },
    ]);
  });

  it("gives the version from app_info, or null when the shell cannot tell", async () => {
    await expect(appVersion()).resolves.toBe("0.1.5");
    expect(urls()).toEqual(["quorella://localhost/__shell/app_info"]);
    shell.operation("app_info", () => {
      throw "nope";
    });
    await expect(appVersion()).resolves.toBeNull();
  });
});

describe("bridge events", () => {
  it("delivers only the named event until unlistened", async () => {
    const ticks: unknown[] = [];
    const stop = await onRecordingTick((tick) => ticks.push(tick));
    shell.emit("recording-tick", { seconds: 1 });
    shell.emit("recording-notice", { message: "x" });
    stop();
    shell.emit("recording-tick", { seconds: 2 });
    expect(ticks).toEqual([{ seconds: 1 }]);
    const other: unknown[] = [];
    (await listen("deep-link", (urls) => other.push(urls)))();
    expect(other).toEqual([]);
  });
});
