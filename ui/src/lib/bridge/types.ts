// Shapes of the engine's command results, arguments and event payloads as the page reads them
// (docs/bridge.md). Every hand-written command type lives in this one file, so that a version
// generated from the engine's command table can take its place.

export type SystemAudioBackendId = "coreaudio" | "wasapi" | "pulse" | "none";

export interface InputDevice {
  id: string;
  name: string;
  isDefault: boolean;
}

export interface AudioWindow {
  id: string;
  pid: number;
  title: string;
}

export interface Started {
  id: string;
  systemAudio: boolean;
  microphone: string;
  warning: string | null;
}

export interface Finished {
  id: string;
  seconds: number;
  bytes: number;
  trimmedSeconds: number;
}

export interface RecordingMeta {
  id: string;
  startedAtMs: number;
  seconds: number;
  finished: boolean;
  systemAudio: boolean;
}

export interface Tick {
  seconds: number;
  elapsedSeconds: number;
  microphoneLevel: number;
  systemLevel: number;
}

export interface Notice {
  source: string;
  device: string | null;
  message: string;
  kind: string;
  settings: boolean;
}

export interface Failed {
  message: string;
}

/** Arguments of start_recording. */
export interface StartRecordingArgs {
  includeSystemAudio: boolean;
  microphone: string | null;
  applicationWindow: string | null;
  trimSilence: boolean;
}
