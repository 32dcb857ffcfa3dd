import { describe, expect, it } from "vitest";
import { describeSystemAudio, systemAudioBackends } from "./systemAudio";

const BOTH_SOURCES =
  "Quorella Desktop graba a la vez el micrófono y el audio de salida del sistema (Google Meet, Zoom, Microsoft Teams), para que en el acta estén todos los participantes.";

describe("system-audio descriptions", () => {
  it.each([
    ["pulse", "Linux PulseAudio / PipeWire", `${BOTH_SOURCES} Necesita \`parec\`, del paquete \`pulseaudio-utils\` (o el que traiga tu distro).`],
    ["coreaudio", "macOS CoreAudio", BOTH_SOURCES],
    ["none", "Solo micrófono", systemAudioBackends.none.detail],
    [null, "Solo micrófono", systemAudioBackends.none.detail],
    ["constructor", "Solo micrófono", systemAudioBackends.none.detail],
  ])("describes %j", (id, label, detail) => {
    expect(describeSystemAudio(id)).toEqual({ label, detail });
  });
});
