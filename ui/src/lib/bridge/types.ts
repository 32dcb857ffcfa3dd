// Shapes of the engine's command results, arguments and event payloads as the page reads them:
// generated from the engine's command table and records (commands.generated.ts, docs/bridge.md).
import type { CommandArgs } from "./commands.generated";

export type {
  AudioWindow,
  CommandArgs,
  CommandName,
  CommandResult,
  Commands,
  EngineEvents,
  ErrorCode,
  Failed,
  Finished,
  InputDevice,
  Notice,
  NoticeCode,
  NoticeKind,
  RecordingMeta,
  Started,
  SystemAudioBackendId,
  Tick,
} from "./commands.generated";
export { ERROR_CODES } from "./commands.generated";

/** Arguments of start_recording. */
export type StartRecordingArgs = CommandArgs<"start_recording">;
