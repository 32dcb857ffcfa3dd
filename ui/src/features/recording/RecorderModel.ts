// The recording side of the recording screen: what the engine is doing, the capture choices, the
// loaded recording and the list of recordings still unprocessed. A plain state holder: the screen
// binds it with useStore. The clock and the levels live apart, in `live`, so that a tick only
// wakes the small components that show them.
import {
  audioWindows,
  cancelRecording,
  discardRecording,
  inputDevices,
  isRecording,
  onRecordingFailed,
  onRecordingNotice,
  onRecordingTick,
  pendingRecordings,
  readRecording,
  saveRecording,
  startRecording,
  stopRecording,
  systemAudioBackend,
  type AudioWindow,
  type Failed,
  type InputDevice,
  type Notice,
  type NoticeCode,
  type RecordingMeta,
  type Tick,
  type Unlisten,
} from "../../lib/bridge";
import { getMicrophone, setMicrophone as storeMicrophone } from "../../lib/preferences";
import { Store } from "../../lib/store";
import { commandErrorText, recordingTexts } from "./texts";

export type RecorderStatus = "idle" | "recording" | "ready";

export interface Levels {
  microphone: number;
  system: number;
}

/** What each tick changes: shown by the clock, the waveform and the level bars only. */
export interface LiveState {
  /** Length of the audio kept so far (after trimming), whole seconds. */
  seconds: number;
  /** Seconds since the recording began. */
  elapsed: number;
  levels: Levels;
}

export interface RecorderState {
  state: RecorderStatus;
  /** A start, stop or read is under way: the buttons that would start another wait for it. */
  busy: boolean;
  /** Length of the loaded recording (from the stop result or the listed metadata). */
  seconds: number;
  trimmedSeconds: number;
  blob: Blob | null;
  error: string | null;
  warning: string | null;
  pending: RecordingMeta[];
  savingId: string | null;
  saveError: string | null;
  savedAudio: boolean;
  devices: InputDevice[];
  windows: AudioWindow[];
  applicationWindow: string | null;
  microphone: string | null;
  activeMicrophone: string | null;
  notice: Notice | null;
  systemAudio: string;
  systemAudioAvailable: boolean;
  includeSystemAudio: boolean;
  /** The recording the screen holds: started, stopped or taken from the list. */
  currentId: string | null;
}

/** At most this often a tick reaches the screen (10 a second): faster ticks are merged. */
export const TICK_INTERVAL_MS = 100;

const QUIET: LiveState = { seconds: 0, elapsed: 0, levels: { microphone: 0, system: 0 } };

class Value<T> extends Store<T> {
  put(next: T): void {
    this.set(next);
  }
}

const ignore = () => undefined;

/** The notices after which their `device` is the microphone recording. */
const MICROPHONE_IN_USE: ReadonlySet<NoticeCode> = new Set(["microphone_substituted", "microphone_back", "microphone_switched"]);
/** The notices after which no microphone records (until one of the above). */
const MICROPHONE_GONE: ReadonlySet<NoticeCode> = new Set(["microphone_lost", "microphone_none", "microphone_switch_failed"]);

/** What a notice says of the microphone in use: its name, none, or nothing (unchanged). */
function microphoneAfter(notice: Notice): Partial<RecorderState> {
  if (MICROPHONE_IN_USE.has(notice.code) && notice.device) return { activeMicrophone: notice.device };
  if (MICROPHONE_GONE.has(notice.code)) return { activeMicrophone: null };
  return {};
}

export class RecorderModel extends Store<RecorderState> {
  readonly live = new Value<LiveState>(QUIET);
  private disposed = false;
  private opened = false;
  private readonly unlisteners: Unlisten[] = [];
  private waitingTick: Tick | null = null;
  private tickTimer: ReturnType<typeof setTimeout> | null = null;
  private lastTickAt = -Infinity;

  constructor() {
    super({
      state: "idle",
      busy: false,
      seconds: 0,
      trimmedSeconds: 0,
      blob: null,
      error: null,
      warning: null,
      pending: [],
      savingId: null,
      saveError: null,
      savedAudio: false,
      devices: [],
      windows: [],
      applicationWindow: null,
      microphone: getMicrophone(),
      activeMicrophone: null,
      notice: null,
      systemAudio: "none",
      systemAudioAvailable: false,
      includeSystemAudio: true,
      currentId: null,
    });
  }

  private update(patch: Partial<RecorderState>): void {
    this.set({ ...this.get(), ...patch });
  }

  private quiet(): void {
    this.dropTick();
    this.live.put(QUIET);
  }

  /**
   * The screen appears: asks the system-audio kind, whether the engine records, the unprocessed
   * recordings, the microphones and the windows, all at once; listens to the engine's events and
   * to the window's focus until `dispose`. Opening again after `dispose` (a view shown again,
   * as React's development mode does with every view) asks and listens anew.
   */
  open(): void {
    if (this.opened) return;
    this.opened = true;
    this.disposed = false;
    systemAudioBackend().then((answer) => {
      if (this.disposed) return;
      const id: string = answer; // other builds answer "coreaudio", "wasapi" or "none"
      const available = id !== "none";
      this.update({ systemAudio: id, systemAudioAvailable: available, includeSystemAudio: available && this.get().includeSystemAudio });
    }, ignore);
    isRecording().then((recording) => {
      if (this.disposed || !recording || this.get().state !== "idle" || this.get().busy) return;
      this.update({ state: "recording" });
    }, ignore);
    void this.loadPending();
    void this.refreshDevices();
    void this.refreshWindows();
    this.follow(onRecordingTick(this.onTick));
    this.follow(onRecordingNotice(this.onNotice));
    this.follow(onRecordingFailed(this.onFailed));
    window.addEventListener("focus", this.onFocus);
  }

  /** The screen is gone: ends the subscriptions; answers that arrive later are dropped. */
  dispose(): void {
    if (!this.opened) return;
    this.opened = false;
    this.disposed = true;
    window.removeEventListener("focus", this.onFocus);
    for (const unlisten of this.unlisteners.splice(0)) unlisten();
    this.dropTick();
  }

  private follow(subscription: Promise<Unlisten>): void {
    subscription.then((unlisten) => {
      if (this.disposed) unlisten();
      else this.unlisteners.push(unlisten);
    }, ignore);
  }

  private onFocus = () => {
    void this.refreshDevices();
    void this.refreshWindows();
  };

  // --- events -----------------------------------------------------------------------------------

  private onTick = (tick: Tick) => {
    if (this.disposed || this.get().state !== "recording") return;
    this.waitingTick = tick;
    if (this.tickTimer !== null) return;
    const wait = this.lastTickAt + TICK_INTERVAL_MS - Date.now();
    if (wait <= 0) {
      this.applyTick();
    } else {
      this.tickTimer = setTimeout(() => {
        this.tickTimer = null;
        this.applyTick();
      }, wait);
    }
  };

  private applyTick(): void {
    const tick = this.waitingTick;
    this.waitingTick = null;
    if (!tick || this.disposed || this.get().state !== "recording") return;
    this.lastTickAt = Date.now();
    this.live.put({
      seconds: roundSeconds(tick.seconds),
      elapsed: roundSeconds(tick.elapsedSeconds),
      levels: { microphone: level(tick.microphoneLevel), system: level(tick.systemLevel) },
    });
  }

  private dropTick(): void {
    if (this.tickTimer !== null) clearTimeout(this.tickTimer);
    this.tickTimer = null;
    this.waitingTick = null;
  }

  // A notice tells what happens to the capture of the running recording: it shows while that
  // recording runs (or starts) and goes with it; one that arrives later describes nothing shown.
  private onNotice = (notice: Notice) => {
    const { state, busy } = this.get();
    if (this.disposed || (state !== "recording" && !busy)) return;
    this.update({ notice, ...microphoneAfter(notice) });
    void this.refreshDevices();
  };

  private onFailed = (failed: Failed) => {
    if (this.disposed) return;
    this.update({ currentId: null, error: failed.message, state: "idle", busy: false, notice: null });
    this.quiet();
    stopRecording()
      .catch(ignore)
      .finally(() => void this.loadPending());
  };

  // --- lists ------------------------------------------------------------------------------------

  private async loadPending(): Promise<void> {
    const pending = await pendingRecordings().catch(() => [] as RecordingMeta[]);
    if (!this.disposed) this.update({ pending });
  }

  refreshDevices = async (): Promise<void> => {
    const devices = await inputDevices().catch(() => [] as InputDevice[]);
    if (!this.disposed) this.update({ devices });
  };

  refreshWindows = async (): Promise<void> => {
    const windows = await audioWindows().catch(() => [] as AudioWindow[]);
    if (!this.disposed) this.update({ windows });
  };

  // --- recording --------------------------------------------------------------------------------

  start = async (): Promise<void> => {
    const now = this.get();
    if (this.disposed || now.busy || now.state !== "idle") return;
    this.update({ busy: true, error: null, saveError: null, savedAudio: false, warning: null, notice: null });
    try {
      const started = await startRecording({
        includeSystemAudio: now.includeSystemAudio,
        microphone: now.microphone,
        // The chosen source of the system audio means nothing without the system audio.
        applicationWindow: now.includeSystemAudio ? now.applicationWindow : null,
      });
      if (this.disposed) return;
      this.quiet();
      this.update({
        busy: false,
        currentId: started.id,
        activeMicrophone: started.microphone,
        warning: started.warning,
        blob: null,
        seconds: 0,
        trimmedSeconds: 0,
        state: "recording",
      });
    } catch (error) {
      if (this.disposed) return;
      this.update({ busy: false, error: commandErrorText(error, recordingTexts(this.get().systemAudio).startFailed), state: "idle" });
    }
  };

  stop = async (): Promise<void> => {
    const now = this.get();
    if (this.disposed || now.busy || now.state !== "recording") return;
    this.update({ busy: true });
    try {
      const finished = await stopRecording();
      if (this.disposed) return;
      this.quiet();
      this.update({
        currentId: finished.id,
        seconds: roundSeconds(finished.seconds),
        trimmedSeconds: roundSeconds(finished.trimmedSeconds),
        notice: null,
      });
      const blob = await readRecording(finished.id);
      if (this.disposed) return;
      this.update({ busy: false, blob, state: "ready" });
    } catch (error) {
      if (this.disposed) return;
      this.quiet();
      this.update({ busy: false, error: commandErrorText(error, "No pudimos cerrar la grabación."), state: "idle", notice: null });
    }
    void this.loadPending();
  };

  /** Loads a listed recording as the current one ("Procesar"). */
  recover = async (meta: RecordingMeta): Promise<void> => {
    const now = this.get();
    if (this.disposed || now.busy || now.state === "recording") return;
    this.update({ busy: true, error: null, saveError: null, savedAudio: false, warning: null });
    try {
      const blob = await readRecording(meta.id);
      if (this.disposed) return;
      this.update({ busy: false, currentId: meta.id, blob, seconds: roundSeconds(meta.seconds), trimmedSeconds: 0, state: "ready" });
    } catch (error) {
      if (this.disposed) return;
      this.update({ busy: false, error: commandErrorText(error, "No pudimos abrir esa grabación.") });
      void this.loadPending();
    }
  };

  /** Removes a listed recording from the store, without asking. */
  discard = async (id: string): Promise<void> => {
    await discardRecording(id).catch(ignore);
    if (this.disposed) return;
    if (this.get().currentId === id) this.update({ currentId: null });
    void this.loadPending();
  };

  /** Exports a recording as an MP3 file the user chooses; one export at a time. */
  save = async (id: string): Promise<void> => {
    if (this.disposed || this.get().savingId !== null) return;
    this.update({ savingId: id, saveError: null, savedAudio: false });
    try {
      const written = await saveRecording(id);
      if (this.disposed) return;
      this.update({ savingId: null, savedAudio: written === true });
    } catch (error) {
      if (this.disposed) return;
      this.update({ savingId: null, saveError: commandErrorText(error, "No pudimos guardar el audio.") });
    }
  };

  saveCurrent = async (): Promise<void> => {
    const id = this.get().currentId;
    if (id) await this.save(id);
  };

  /** Forgets the current recording, which stays in the store, and returns to "idle". */
  keep = (): void => {
    if (this.disposed) return;
    this.quiet();
    this.update({
      currentId: null,
      blob: null,
      seconds: 0,
      trimmedSeconds: 0,
      state: "idle",
      error: null,
      saveError: null,
      savedAudio: false,
      warning: null,
      notice: null,
    });
    void this.loadPending();
  };

  /** Cancels the running recording, or removes the current one from the store; then `keep`. */
  reset = async (): Promise<void> => {
    const { state, currentId } = this.get();
    this.update({ currentId: null });
    if (state === "recording") await cancelRecording().catch(ignore);
    else if (currentId) await discardRecording(currentId).catch(ignore);
    this.keep();
  };

  /** Removes the current recording from the store once its minutes were saved. */
  consume = async (): Promise<void> => {
    const id = this.get().currentId;
    this.update({ currentId: null });
    if (id) await discardRecording(id).catch(ignore);
    if (!this.disposed) void this.loadPending();
  };

  // --- choices ----------------------------------------------------------------------------------

  /** Chooses a microphone (null: the system's default) and remembers the choice. */
  setMicrophone = (id: string | null): void => {
    const chosen = id ? id : null;
    storeMicrophone(chosen);
    this.update({ microphone: chosen });
  };

  setIncludeSystemAudio = (include: boolean): void => this.update({ includeSystemAudio: include });

  setApplicationWindow = (id: string | null): void => this.update({ applicationWindow: id ? id : null });

  dismissNotice = (): void => this.update({ notice: null });
}

/** Nearest whole second, halves up; anything that is not a number counts as 0. */
export function roundSeconds(value: number): number {
  return Number.isFinite(value) && value > 0 ? Math.round(value) : 0;
}

function level(value: number): number {
  return Number.isFinite(value) ? Math.min(1, Math.max(0, value)) : 0;
}
