import { useStore } from "../../../lib/store";
import type { UpdateState } from "../UpdateState";

/** The place of the update banner; shows nothing while no update is under way. */
export function UpdateBanner({ updates }: { updates: UpdateState }) {
  const state = useStore(updates);
  if (state.phase === "idle") return null;
  return <div data-testid="update-banner" />;
}
