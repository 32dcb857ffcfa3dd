import { useEffect, useState } from "react";

/**
 * Whether something that is `active` has been so for `delayMs`: a busy indicator shown through it
 * stays away from waits too short to notice, where it would only flash (and make the view paint
 * twice more), and still comes for the long ones. False again as soon as `active` ends.
 */
export function useShownAfter(active: boolean, delayMs: number): boolean {
  const [shown, setShown] = useState(false);
  useEffect(() => {
    if (!active) return;
    const timer = setTimeout(() => setShown(true), delayMs);
    return () => {
      clearTimeout(timer);
      setShown(false);
    };
  }, [active, delayMs]);
  return active && shown;
}
