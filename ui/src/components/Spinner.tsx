// A busy indicator that turns in steps: an eighth of a turn four times a second, drawn as an SVG
// whose one changed attribute is laid out and repainted inside the icon alone. A CSS animation
// keeps the web view working sixty frames a second (and, without compositing, repainting them)
// for as long as it shows, which during a long wait costs far more than the wait itself; each
// step here costs one small repaint. With reduced motion asked for it stands still.
import { useEffect, useState } from "react";
import { useMediaQuery } from "./useMediaQuery";

const STEPS = 8;
const STEP_MS = 250;

export function Spinner({ className = "" }: { className?: string }) {
  const still = useMediaQuery("(prefers-reduced-motion: reduce)");
  const [step, setStep] = useState(0);
  useEffect(() => {
    if (still) return;
    const timer = setInterval(() => setStep((current) => (current + 1) % STEPS), STEP_MS);
    return () => clearInterval(timer);
  }, [still]);
  return (
    <svg
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth={2}
      strokeLinecap="round"
      strokeLinejoin="round"
      className={className}
      aria-hidden="true"
    >
      <g transform={`rotate(${step * (360 / STEPS)} 12 12)`}>
        <path d="M21 12a9 9 0 1 1-6.219-8.56" />
      </g>
    </svg>
  );
}
