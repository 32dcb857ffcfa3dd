// How each kind of system-audio capture is described to the user.

export interface SystemAudioDescription {
  label: string;
  detail: string;
}

const BOTH_SOURCES =
  "Quorella Desktop graba a la vez el micrófono y el audio de salida del sistema (Google Meet, Zoom, Microsoft Teams), para que en el acta estén todos los participantes.";

export const systemAudioBackends: Record<string, SystemAudioDescription> = {
  coreaudio: { label: "macOS CoreAudio", detail: BOTH_SOURCES },
  wasapi: { label: "Windows WASAPI", detail: BOTH_SOURCES },
  // The engine talks to the sound server itself: nothing else needs installing.
  pulse: { label: "Linux PulseAudio / PipeWire", detail: BOTH_SOURCES },
  none: {
    label: "Solo micrófono",
    detail:
      "En este sistema solo se puede grabar el micrófono, así que a quienes hablan por la llamada no se les oye. Para esas reuniones están las extensiones de Chrome y de Safari.",
  },
};

/** The row for a backend id; unknown ids are described like "none". */
export function describeSystemAudio(id: string | null | undefined): SystemAudioDescription {
  return (id && Object.prototype.hasOwnProperty.call(systemAudioBackends, id) ? systemAudioBackends[id] : undefined) ??
    systemAudioBackends.none;
}
