// One function per engine command and event. Names, arguments, results and payloads are the
// generated types of the engine's command table (commands.generated.ts): a call that does not
// fit the engine does not compile.
import { invoke, listen, type Unlisten } from "./invoke";
import { getTrimSilence } from "../preferences";
import type { EngineEvents, StartRecordingArgs } from "./types";

/** What the caller chooses when a recording starts; trimming comes from the preferences. */
export type StartOptions = Omit<StartRecordingArgs, "trimSilence">;

export const systemAudioBackend = () => invoke("system_audio_backend");
export const isRecording = () => invoke("is_recording");
export const inputDevices = () => invoke("input_devices");
export const audioWindows = () => invoke("audio_windows");

/** Starts a recording; the trim-silence preference is read at this moment. */
export const startRecording = (options: StartOptions) =>
  invoke("start_recording", {
    includeSystemAudio: options.includeSystemAudio,
    microphone: options.microphone,
    applicationWindow: options.applicationWindow,
    trimSilence: getTrimSilence(),
  } satisfies StartRecordingArgs);

export const stopRecording = () => invoke("stop_recording");
export const cancelRecording = () => invoke("cancel_recording");
export const pendingRecordings = () => invoke("pending_recordings");
export const discardRecording = (id: string) => invoke("discard_recording", { id });
export const saveRecording = (id: string) => invoke("save_recording", { id });
export const openPrivacySettings = () => invoke("open_privacy_settings");

/** The recording's MP3 file as one blob of type "audio/mpeg". */
export async function readRecording(id: string): Promise<Blob> {
  const bytes = await invoke("read_recording", { id });
  return new Blob([bytes], { type: "audio/mpeg" });
}

/** Listens to one engine event with its typed payload. */
const onEngineEvent =
  <E extends keyof EngineEvents>(event: E) =>
  (callback: (payload: EngineEvents[E]) => void): Promise<Unlisten> =>
    listen<EngineEvents[E]>(event, callback);

export const onRecordingTick = onEngineEvent("recording-tick");
export const onRecordingNotice = onEngineEvent("recording-notice");
export const onRecordingFailed = onEngineEvent("recording-failed");
