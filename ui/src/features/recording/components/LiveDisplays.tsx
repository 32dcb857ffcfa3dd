// The parts of the screen that follow each tick: clock, waveform, the line under the clock and
// the level bars.
//
// A tick must not make the web view lay out the page again: without compositing it then repaints
// nearly the whole window, and it lays out only one box on its own per frame (a second changed box
// means the whole page). The clock, the one text that changes (once a second), sits in a box of
// fixed size that is its own layout and paint boundary. Everything else that moves is drawn by
// changing a clip or a visibility, which the web view repaints without laying anything out: the
// waveform's and the level bars' shapes are clipped out of full-size rounded bars, and each place
// of a percentage shows one of the ten figures it holds and hides the others. Nor are they canvases:
// drawing on a canvas makes the web view run its display refresh for a third of a second after
// each change (twenty frames, and a message to the page's process for each), where a change of
// style is painted once. Their colours come from their classes, so a theme change needs nothing
// of the code here.
//
// Nor does a tick render React components: the clock, the dot, the waveform and the level bars
// follow the `live` store on their own (setting their text, colour, shape and accessible value
// when what they show changes); the line under the clock renders again only when its text changes.
// Every render queues React's work after the commit through a MessageChannel, and in the web view
// a message on a channel travels through another process.
import { useCallback, useId, useLayoutEffect, useRef, useSyncExternalStore } from "react";
import { formatDuration } from "../../../lib/format";
import type { Store } from "../../../lib/store";
import type { LiveState, RecorderModel } from "../RecorderModel";
import { WAVEFORM_BARS, lengthWarning, levelPercent, waveformHeights } from "../texts";

/**
 * Runs `follow` with the store's value now, after every render and at every change of the store,
 * without rendering the component.
 */
function useFollow<T>(store: Store<T>, follow: (value: T) => void): void {
  useLayoutEffect(() => follow(store.get()));
  useLayoutEffect(() => store.subscribe(() => follow(store.get())), [store, follow]);
}

/** Sets the clip of an element unless it was last set to the same clip here. */
function useClip() {
  const shown = useRef(new WeakMap<HTMLElement, string>());
  return useCallback((element: HTMLElement | null | undefined, clip: string) => {
    if (!element || shown.current.get(element) === clip) return;
    shown.current.set(element, clip);
    element.style.clipPath = clip;
  }, []);
}

/** A part of the live state; the component renders again only when it changes (compared with ===). */
function useLive<T extends string | number | boolean | null>(store: Store<LiveState>, select: (live: LiveState) => T): T {
  return useSyncExternalStore(store.subscribe, () => select(store.get()));
}

/** Size, layout, style and paint contained: the box's size never depends on what it shows. */
const LIVE_BOX = "[contain:strict]";

export function Clock({ model }: { model: RecorderModel }) {
  const shown = useRef<HTMLSpanElement>(null);
  const follow = useCallback((live: LiveState) => {
    const text = formatDuration(live.elapsed);
    if (shown.current && shown.current.textContent !== text) shown.current.textContent = text;
  }, []);
  useFollow(model.live, follow);
  // Wide enough for "1:49:13" and beyond: seven figures of a monospaced face with tabular digits.
  return (
    <p role="timer" className={`${LIVE_BOX} h-12 w-[7.5ch] text-center font-mono text-5xl font-semibold leading-[3rem] tabular-nums tracking-tight text-slate-900 dark:text-white`}>
      <span className="sr-only">Tiempo de grabación: </span>
      <span ref={shown}>{formatDuration(model.live.get().elapsed)}</span>
    </p>
  );
}

const dotColour = (live: LiveState) => `inline-flex h-2 w-2 rounded-full ${live.elapsed % 2 === 0 ? "bg-red-500" : "bg-red-200 dark:bg-red-900"}`;

/**
 * The recording badge's dot: it beats with the clock, once a second, by changing colour. A CSS
 * animation would keep the web view painting sixty frames a second for as long as the recording
 * lasts, and a change of opacity would add and drop a layer each time.
 */
export function PulseDot({ model }: { model: RecorderModel }) {
  const dot = useRef<HTMLSpanElement>(null);
  const follow = useCallback((live: LiveState) => {
    const colour = dotColour(live);
    if (dot.current && dot.current.className !== colour) dot.current.className = colour;
  }, []);
  useFollow(model.live, follow);
  return <span ref={dot} className={dotColour(model.live.get())} aria-hidden="true" />;
}

const WAVEFORM_HEIGHT = 26;

/** The clip that leaves a bar `height` pixels high, centred, of a rounded bar of the full height. */
const waveformClip = (height: number) => `inset(${((WAVEFORM_HEIGHT - height) / 2).toFixed(2)}px 0px round 2px)`;

export function Waveform({ model }: { model: RecorderModel }) {
  const bars = useRef<HTMLSpanElement>(null);
  const setClip = useClip();
  const follow = useCallback(
    ({ levels }: LiveState) => {
      const heights = waveformHeights(Math.max(levels.microphone, levels.system));
      heights.forEach((height, index) => setClip(bars.current?.children[index] as HTMLElement | undefined, waveformClip(height)));
    },
    [setClip],
  );
  useFollow(model.live, follow);
  return (
    <span ref={bars} className="flex h-[26px] w-[109px] gap-[3px]" aria-hidden="true" data-testid="waveform">
      {Array.from({ length: WAVEFORM_BARS }, (_, index) => (
        <span key={index} className="h-[26px] w-1 rounded-full bg-brand dark:bg-brand-light" />
      ))}
    </span>
  );
}

/** Under the clock: the length warning near the upload's limit, otherwise how to finish. */
export function ClockLine({ model }: { model: RecorderModel }) {
  const warning = useLive(model.live, (live) => lengthWarning(live.seconds));
  if (warning) {
    return (
      <p role="status" data-tone="warning" className="max-w-md text-sm font-medium text-amber-700 dark:text-amber-300">
        {warning}
      </p>
    );
  }
  return <p className="text-sm text-slate-500 dark:text-slate-400">Capturando audio en directo. Haz clic en el botón para finalizar.</p>;
}

type Source = keyof LiveState["levels"];

/** The clip that leaves the first `percent` of a level bar, its end rounded as the bar's. */
const levelClip = (percent: number) => `inset(0px ${100 - percent}% 0px 0px round 4px)`;

/**
 * The percentage's figures, right-aligned in three places, blank before the first figure. Each
 * place holds its ten figures one over the other, all hidden but the one it shows: showing another
 * is a change of visibility, painted inside the place alone. (Moving a column of figures inside a
 * clipping box instead costs the web view a repaint several times as dear; a change of text would
 * lay the page out again.)
 */
const FIGURE_PLACES = 3;
function figuresOf(percent: number): (number | null)[] {
  const figures = String(percent).padStart(FIGURE_PLACES, " ");
  return [...figures].map((figure) => (figure === " " ? null : Number(figure)));
}

/** One level bar with its percentage; both drawn, and the meter's value set, as the level changes. */
export function LevelBar({ model, source, label, disabled = false }: { model: RecorderModel; source: Source; label: string; disabled?: boolean }) {
  const id = useId();
  const meter = useRef<HTMLDivElement>(null);
  const bar = useRef<HTMLDivElement>(null);
  const figures = useRef<HTMLSpanElement>(null);
  const setClip = useClip();
  const shownFigures = useRef<(number | null)[]>([]);
  const percentOf = useCallback((live: LiveState) => (disabled ? 0 : levelPercent(live.levels[source])), [disabled, source]);
  const follow = useCallback(
    (live: LiveState) => {
      const percent = percentOf(live);
      const text = `${percent}%`;
      // What assistive technology reads follows the level here too: React set it at the last
      // render, which a tick does not cause.
      const element = meter.current;
      if (element && element.getAttribute("aria-valuetext") !== text) {
        element.setAttribute("aria-valuenow", String(percent));
        element.setAttribute("aria-valuetext", text);
      }
      setClip(bar.current, levelClip(percent));
      const places = figures.current?.children;
      figuresOf(percent).forEach((figure, place) => {
        const before = shownFigures.current[place];
        if (!places || before === figure) return;
        if (before !== undefined && before !== null) (places[place].children[before] as HTMLElement).style.visibility = "";
        if (figure !== null) (places[place].children[figure] as HTMLElement).style.visibility = "visible";
        shownFigures.current[place] = figure;
      });
    },
    [percentOf, setClip],
  );
  useFollow(model.live, follow);
  const percent = percentOf(model.live.get());
  const text = `${percent}%`;
  return (
    <div className={disabled ? "opacity-50" : undefined}>
      <div className="mb-1.5 flex items-center justify-between text-xs font-medium">
        <span id={id} className="text-slate-600 dark:text-slate-300">
          {label}
        </span>
        {/* The meter below says the value; the figures are only drawn. */}
        <span ref={figures} className="flex h-4 justify-end leading-4 tabular-nums text-slate-500 dark:text-slate-400" aria-hidden="true" data-testid="level-figures">
          {Array.from({ length: FIGURE_PLACES }, (_, place) => (
            <span key={place} className="relative h-4 w-[1ch] [contain:strict]">
              {Array.from({ length: 10 }, (_, figure) => (
                <span key={figure} className="invisible absolute inset-0">
                  {figure}
                </span>
              ))}
            </span>
          ))}
          <span>%</span>
        </span>
      </div>
      <div
        ref={meter}
        role="meter"
        aria-labelledby={id}
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={percent}
        aria-valuetext={text}
        aria-disabled={disabled || undefined}
        className="h-2 overflow-hidden rounded-full bg-slate-200 dark:bg-slate-800"
      >
        <div ref={bar} className="h-2 w-full rounded-full bg-brand-fill dark:bg-brand-light" aria-hidden="true" />
      </div>
    </div>
  );
}

export function LevelBars({ model, systemLabel, systemDisabled }: { model: RecorderModel; systemLabel: string; systemDisabled: boolean }) {
  return (
    <div className="space-y-4">
      <LevelBar model={model} source="microphone" label="Tu micrófono" />
      <LevelBar model={model} source="system" label={systemLabel} disabled={systemDisabled} />
    </div>
  );
}
