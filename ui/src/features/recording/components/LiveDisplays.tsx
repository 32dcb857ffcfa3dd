// The parts of the screen that follow each tick: clock, waveform, the line under the clock and
// the level bars. Each reads the model's `live` store on its own, so a tick re-renders only them.
import { useId } from "react";
import { formatDuration } from "../../../lib/format";
import { useStore } from "../../../lib/store";
import type { RecorderModel } from "../RecorderModel";
import { lengthWarning, levelPercent, waveformHeights } from "../texts";

export function Clock({ model }: { model: RecorderModel }) {
  const { elapsed } = useStore(model.live);
  return (
    <p role="timer" className="font-mono text-5xl font-semibold tabular-nums tracking-tight text-slate-900 dark:text-white">
      <span className="sr-only">Tiempo de grabación: </span>
      {formatDuration(elapsed)}
    </p>
  );
}

/**
 * The recording badge's dot: it beats with the clock, once a second. A CSS animation would keep
 * the web view painting sixty frames a second for as long as the recording lasts.
 */
export function PulseDot({ model }: { model: RecorderModel }) {
  const { elapsed } = useStore(model.live);
  return <span className={`inline-flex h-2 w-2 rounded-full bg-red-500 ${elapsed % 2 === 0 ? "opacity-100" : "opacity-30"}`} aria-hidden="true" />;
}

export function Waveform({ model }: { model: RecorderModel }) {
  const { levels } = useStore(model.live);
  const heights = waveformHeights(Math.max(levels.microphone, levels.system));
  return (
    <div className="flex h-[26px] items-center gap-[3px]" aria-hidden="true" data-testid="waveform">
      {heights.map((height, index) => (
        <span key={index} className="w-[4px] rounded-full bg-brand dark:bg-brand-light" style={{ height: `${height}px` }} />
      ))}
    </div>
  );
}

/** Under the clock: the length warning near the upload's limit, otherwise how to finish. */
export function ClockLine({ model }: { model: RecorderModel }) {
  const { seconds } = useStore(model.live);
  const warning = lengthWarning(seconds);
  if (warning) {
    return (
      <p role="status" data-tone="warning" className="max-w-md text-sm font-medium text-amber-700 dark:text-amber-300">
        {warning}
      </p>
    );
  }
  return <p className="text-sm text-slate-500 dark:text-slate-400">Capturando audio en directo. Haz clic en el botón para finalizar.</p>;
}

export function LevelBar({ label, level, disabled = false }: { label: string; level: number; disabled?: boolean }) {
  const id = useId();
  const percent = disabled ? 0 : levelPercent(level);
  return (
    <div className={disabled ? "opacity-50" : undefined}>
      <div className="mb-1.5 flex items-center justify-between text-xs font-medium">
        <span id={id} className="text-slate-600 dark:text-slate-300">
          {label}
        </span>
        <span className="tabular-nums text-slate-500 dark:text-slate-400" aria-hidden="true">{`${percent}%`}</span>
      </div>
      <div
        role="meter"
        aria-labelledby={id}
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={percent}
        aria-valuetext={`${percent}%`}
        aria-disabled={disabled || undefined}
        className="h-2 overflow-hidden rounded-full bg-slate-200 dark:bg-slate-800"
      >
        <div
          className={`h-full rounded-full ${disabled ? "bg-slate-400" : "bg-brand-fill dark:bg-brand-light"}`}
          style={{ width: `${percent}%` }}
        />
      </div>
    </div>
  );
}

export function LevelBars({ model, systemLabel, systemDisabled }: { model: RecorderModel; systemLabel: string; systemDisabled: boolean }) {
  const { levels } = useStore(model.live);
  return (
    <div className="space-y-4">
      <LevelBar label="Tu micrófono" level={levels.microphone} />
      <LevelBar label={systemLabel} level={levels.system} disabled={systemDisabled} />
    </div>
  );
}
