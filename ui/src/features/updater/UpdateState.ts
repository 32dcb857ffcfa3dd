// The update state owned by the window frame from start-up on. The checks themselves arrive
// with the update flow; until then it stays idle and the banner shows nothing.
import { Store } from "../../lib/store";

export type UpdatePhase = "idle" | "available" | "downloading" | "ready" | "error";

export interface UpdateSnapshot {
  phase: UpdatePhase;
  version: string | null;
  notes: string | null;
  progress: number | null;
  error: string | null;
}

export class UpdateState extends Store<UpdateSnapshot> {
  constructor() {
    super({ phase: "idle", version: null, notes: null, progress: null, error: null });
  }

  /** Starts the periodic checks; nothing to do yet. */
  start(): void {}

  stop(): void {}
}
