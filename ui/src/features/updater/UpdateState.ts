// The update flow, owned by the window frame from start-up on: checks at start and every six
// hours, the offered version, the download's progress, the restart, and the guard that never
// installs or restarts over a running recording.
import { isRecording as bridgeIsRecording, restartApp, updateCheck, updateInstall } from "../../lib/bridge";
import { Store } from "../../lib/store";

export const UPDATE_CHECK_INTERVAL = 360 * 60 * 1000;
export const RECORDING_IN_PROGRESS_MESSAGE =
  "Hay una grabación en curso. La actualización te espera: instálala cuando termines la reunión.";
export const INSTALL_FAILED_MESSAGE = "No pudimos instalar la actualización. Inténtalo de nuevo más tarde.";

export type UpdateStatus = "idle" | "available" | "downloading" | "restart";

/** An update found by a check. */
export interface Update {
  version: string;
  notes: string | null;
  /** True when the system's package manager brings it: nothing to install from here. */
  viaSystem: boolean;
  /** Downloads and installs; reports (bytes received so far, total bytes or null). */
  install(onProgress: (received: number, total: number | null) => void): Promise<void>;
}

export interface UpdateSnapshot {
  status: UpdateStatus;
  version: string | null;
  notes: string | null;
  progress: number | null;
  error: string | null;
  viaSystem: boolean;
}

/** Runs the shell's check; a failing check counts as no update. */
export async function checkForUpdate(): Promise<Update | null> {
  try {
    const found = await updateCheck();
    if (!found || typeof found.version !== "string") return null;
    const notes = typeof found.notes === "string" && found.notes.trim() !== "" ? found.notes.trim() : null;
    return {
      version: found.version,
      notes,
      viaSystem: found.installer === "system",
      install: async (onProgress) => {
        let received = 0;
        let total: number | null = null;
        await updateInstall((event) => {
          if (event.event === "Started") {
            total = typeof event.contentLength === "number" ? event.contentLength : null;
            received = 0;
            onProgress(0, total);
          } else if (event.event === "Progress") {
            received += event.chunkLength;
            onProgress(received, total);
          }
        });
      },
    };
  } catch {
    return null;
  }
}

export interface UpdaterDeps {
  check: () => Promise<Update | null>;
  isRecording: () => Promise<boolean>;
  restart: () => Promise<unknown>;
}

const defaultDeps: UpdaterDeps = {
  check: checkForUpdate,
  isRecording: () => bridgeIsRecording(),
  restart: () => restartApp(),
};

function messageOf(error: unknown): string {
  const message = error instanceof Error ? error.message : typeof error === "string" ? error : "";
  return message.trim() !== "" ? message : INSTALL_FAILED_MESSAGE;
}

export class UpdateState extends Store<UpdateSnapshot> {
  private offered: Update | null = null;
  private dismissed: string | null = null;
  private timer: ReturnType<typeof setInterval> | null = null;
  private readonly deps: UpdaterDeps;

  constructor(deps: Partial<UpdaterDeps> = {}) {
    super({ status: "idle", version: null, notes: null, progress: null, error: null, viaSystem: false });
    this.deps = { ...defaultDeps, ...deps };
  }

  /** Checks now and then every UPDATE_CHECK_INTERVAL until stop(). */
  start(): void {
    if (this.timer !== null) return;
    void this.check();
    this.timer = setInterval(() => void this.check(), UPDATE_CHECK_INTERVAL);
  }

  stop(): void {
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = null;
  }

  async check(): Promise<void> {
    const found = await this.deps.check().catch(() => null);
    const now = this.get();
    if (!found || found.version === this.dismissed || now.status === "downloading" || now.status === "restart") return;
    this.offered = found;
    this.set({ ...now, status: "available", version: found.version, notes: found.notes, viaSystem: found.viaSystem });
  }

  /** The "Actualizar" button. */
  install = async (): Promise<void> => {
    const update = this.offered;
    if (!update || this.get().status !== "available" || update.viaSystem) return;
    if (await this.recording()) {
      this.set({ ...this.get(), error: RECORDING_IN_PROGRESS_MESSAGE });
      return;
    }
    if (this.get().status !== "available") return;
    this.set({ ...this.get(), status: "downloading", error: null, progress: null });
    try {
      await update.install((received, total) => {
        const progress = total !== null && total > 0 ? Math.min(100, Math.round((received / total) * 100)) : null;
        if (progress !== this.get().progress) this.set({ ...this.get(), progress });
      });
    } catch (error) {
      this.set({ ...this.get(), status: "available", error: messageOf(error) });
      return;
    }
    this.set({ ...this.get(), status: "restart" });
    await this.restart();
  };

  /** The "Reiniciar ahora" button (and the end of a successful install). */
  restart = async (): Promise<void> => {
    if (this.get().status !== "restart") return;
    if (await this.recording()) {
      this.set({ ...this.get(), error: RECORDING_IN_PROGRESS_MESSAGE });
      return;
    }
    this.set({ ...this.get(), error: null });
    try {
      await this.deps.restart();
    } catch (error) {
      this.set({ ...this.get(), error: messageOf(error) });
    }
  };

  /** The close button. */
  dismiss = (): void => {
    const now = this.get();
    if (now.status === "restart" || now.status === "downloading") return;
    this.dismissed = this.offered?.version ?? now.version;
    this.offered = null;
    this.set({ ...now, status: "idle", error: null });
  };

  private async recording(): Promise<boolean> {
    try {
      return (await this.deps.isRecording()) !== false;
    } catch {
      return true;
    }
  }
}
