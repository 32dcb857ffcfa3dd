// The update state for the view: its snapshot and the banner's actions.
import { useStore } from "../../../lib/store";
import type { UpdateSnapshot, UpdateState } from "../UpdateState";

export interface Updater extends UpdateSnapshot {
  install: () => Promise<void>;
  restart: () => Promise<void>;
  dismiss: () => void;
}

export function useUpdater(updates: UpdateState): Updater {
  const snapshot = useStore(updates);
  return { ...snapshot, install: updates.install, restart: updates.restart, dismiss: updates.dismiss };
}
