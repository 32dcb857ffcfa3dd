import { describe, expect, it } from "vitest";
import { describeSystemAudio, systemAudioBackends } from "./systemAudio";

const BOTH_SOURCES =
  "Quorella Desktop graba a la vez el micrófono y el audio de salida del sistema (Google Meet, Zoom, Microsoft Teams), para que en el acta estén todos los participantes.";

describe("system-audio descriptions", () => {
  it.each([
    ["pulse", "Linux PulseAudio / PipeWire", BOTH_SOURCES],
    ["coreaudio", "macOS CoreAudio", BOTH_SOURCES],
    ["none", "Solo micrófono", systemAudioBackends.none.detail],
    [null, "Solo micrófono", systemAudioBackends.none.detail],
    ["constructor", "Solo micrófono", systemAudioBackends.none.detail],
  ])("describes %j", (id, label, detail) => {
    expect(describeSystemAudio(id)).toEqual({ label, detail });
  });

  it("asks for no outside program on PulseAudio: the engine reaches the sound server itself", () => {
    expect(describeSystemAudio("pulse").detail).not.toMatch(/Necesita|parec|pulseaudio-utils/);
  });
});
