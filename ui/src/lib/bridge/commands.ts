// One function per engine command and event. Shapes of results and payloads: docs/bridge.md
// and the engine's command surface.
import { invoke, listen, type Unlisten } from "./invoke";
import { getTrimSilence } from "../preferences";
import type { AudioWindow, Failed, Finished, InputDevice, Notice, RecordingMeta, StartRecordingArgs, Started, Tick } from "./types";

/** What the caller chooses when a recording starts; trimming comes from the preferences. */
export type StartOptions = Omit<StartRecordingArgs, "trimSilence">;

export const systemAudioBackend = () => invoke<string>("system_audio_backend");
export const isRecording = () => invoke<boolean>("is_recording");
export const inputDevices = () => invoke<InputDevice[]>("input_devices");
export const audioWindows = () => invoke<AudioWindow[]>("audio_windows");

/** Starts a recording; the trim-silence preference is read at this moment. */
export const startRecording = (options: StartOptions) =>
  invoke<Started>("start_recording", {
    includeSystemAudio: options.includeSystemAudio,
    microphone: options.microphone,
    applicationWindow: options.applicationWindow,
    trimSilence: getTrimSilence(),
  } satisfies StartRecordingArgs);

export const stopRecording = () => invoke<Finished>("stop_recording");
export const cancelRecording = () => invoke<null>("cancel_recording");
export const pendingRecordings = () => invoke<RecordingMeta[]>("pending_recordings");
export const discardRecording = (id: string) => invoke<null>("discard_recording", { id });
export const saveRecording = (id: string) => invoke<boolean>("save_recording", { id });
export const openPrivacySettings = () => invoke<null>("open_privacy_settings");

/** The recording's MP3 file as one blob of type "audio/mpeg". */
export async function readRecording(id: string): Promise<Blob> {
  const bytes = await invoke<ArrayBuffer>("read_recording", { id });
  return new Blob([bytes], { type: "audio/mpeg" });
}

export const onRecordingTick = (callback: (tick: Tick) => void): Promise<Unlisten> =>
  listen<Tick>("recording-tick", callback);
export const onRecordingNotice = (callback: (notice: Notice) => void): Promise<Unlisten> =>
  listen<Notice>("recording-notice", callback);
export const onRecordingFailed = (callback: (failure: Failed) => void): Promise<Unlisten> =>
  listen<Failed>("recording-failed", callback);
