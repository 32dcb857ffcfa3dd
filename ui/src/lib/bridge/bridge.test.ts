import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { BRIDGE_EVENT, invoke, isInShell, listen, onRecordingTick, readRecording, startRecording, appVersion, systemAudioBackend } from ".";
import { TRIM_SILENCE_KEY } from "../preferences";

let calls: Array<{ url: string; body: unknown }>;
let reply: (url: string) => Response;

beforeEach(() => {
  calls = [];
  reply = () => new Response("null", { status: 200, headers: { "content-type": "application/json" } });
  vi.stubGlobal("fetch", async (url: string, init: RequestInit) => {
    calls.push({ url, body: JSON.parse(String(init.body)) });
    return reply(url);
  });
});
afterEach(() => vi.unstubAllGlobals());

describe("bridge calls", () => {
  it("knows an ordinary browser page is not inside the window", () => {
    expect(isInShell()).toBe(false);
  });

  it("posts the arguments to the command's route and resolves to its JSON", async () => {
    reply = () => new Response('"pulse"', { status: 200, headers: { "content-type": "application/json" } });
    await expect(systemAudioBackend()).resolves.toBe("pulse");
    expect(calls[0]).toEqual({ url: "quorella://localhost/__ipc/system_audio_backend", body: {} });
  });

  it("rejects with the native side's text as a plain string", async () => {
    reply = () => new Response("Esa grabación ya no está en el equipo.", { status: 500, headers: { "content-type": "text/plain; charset=utf-8" } });
    await expect(invoke("read_recording", { id: "a-b" })).rejects.toBe("Esa grabación ya no está en el equipo.");
  });

  it("wraps read_recording's raw bytes into an audio/mpeg blob", async () => {
    reply = () => new Response(new Uint8Array([0xff, 0xfb, 1, 2]), { status: 200, headers: { "content-type": "application/octet-stream" } });
    const blob = await readRecording("1a-2b");
    expect(calls[0]).toEqual({ url: "quorella://localhost/__ipc/read_recording", body: { id: "1a-2b" } });
    expect(blob.type).toBe("audio/mpeg");
    expect(blob.size).toBe(4);
  });

  it("takes the native lane for engine commands when the window offers it, and the scheme for shell operations", async () => {
    const laneCalls: Array<[string, unknown]> = [];
    vi.stubGlobal("quorellaNative", {
      invoke: async (command: string, args: unknown) => {
        laneCalls.push([command, args]);
        if (command === "read_recording") return new Uint8Array([0xff, 0xfb, 9]).buffer;
        throw "Esa grabación ya no está en el equipo.";
      },
    });
    expect(isInShell()).toBe(true); // a dev-server page inside the window
    const blob = await readRecording("1a-2b");
    expect(blob.size).toBe(3);
    await expect(invoke("discard_recording", { id: "1a-2b" })).rejects.toBe("Esa grabación ya no está en el equipo.");
    await appVersion();
    expect(laneCalls).toEqual([["read_recording", { id: "1a-2b" }], ["discard_recording", { id: "1a-2b" }]]);
    expect(calls.map((call) => call.url)).toEqual(["quorella://localhost/__shell/app_info"]);
  });

  it("reads the trim-silence preference when a recording starts", async () => {
    window.localStorage.setItem(TRIM_SILENCE_KEY, "false");
    await startRecording({ includeSystemAudio: true, microphone: "pulse:mic", applicationWindow: null });
    window.localStorage.setItem(TRIM_SILENCE_KEY, "FALSE");
    await startRecording({ includeSystemAudio: false, microphone: null, applicationWindow: null });
    expect(calls.map((call) => call.body)).toEqual([
      { includeSystemAudio: true, microphone: "pulse:mic", applicationWindow: null, trimSilence: false },
      { includeSystemAudio: false, microphone: null, applicationWindow: null, trimSilence: true },
    ]);
  });

  it("gives the version from app_info, or null when the shell cannot tell", async () => {
    reply = () => new Response('{"name":"Quorella","version":"0.1.5","identifier":"com.quorella.desktop","shellVersion":"2.50"}', { status: 200, headers: { "content-type": "application/json" } });
    await expect(appVersion()).resolves.toBe("0.1.5");
    expect(calls[0].url).toBe("quorella://localhost/__shell/app_info");
    reply = () => new Response("nope", { status: 403 });
    await expect(appVersion()).resolves.toBeNull();
  });
});

describe("bridge events", () => {
  const send = (event: string, payload: unknown) =>
    window.dispatchEvent(new CustomEvent(BRIDGE_EVENT, { detail: { event, payload } }));

  it("delivers only the named event until unlistened", async () => {
    const ticks: unknown[] = [];
    const stop = await onRecordingTick((tick) => ticks.push(tick));
    send("recording-tick", { seconds: 1 });
    send("recording-notice", { message: "x" });
    stop();
    send("recording-tick", { seconds: 2 });
    expect(ticks).toEqual([{ seconds: 1 }]);
    const other: unknown[] = [];
    (await listen("deep-link", (urls) => other.push(urls)))();
    expect(other).toEqual([]);
  });
});
