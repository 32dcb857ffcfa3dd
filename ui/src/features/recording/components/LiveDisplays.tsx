// The parts of the screen that follow each tick: clock, waveform, the line under the clock and
// the level bars.
//
// A tick must not make the web view lay out the page again: without compositing it then repaints
// nearly the whole window, and it lays out only one box on its own per frame (a second changed box
// means the whole page). So what moves with every tick is drawn on canvases, which repaint only
// their own rectangle; the clock, the one text that changes (once a second), sits in a box of
// fixed size that is its own layout and paint boundary; the recording dot changes colour only.
//
// Nor does a tick render React components: the clock, the dot, the waveform and the level bars
// follow the `live` store on their own (setting their text, colour, drawing and accessible value
// when what they show changes); the line under the clock renders again only when its text changes.
// Every render queues React's work after the commit through a MessageChannel, and in the web view
// a message on a channel travels through another process.
import { useCallback, useId, useLayoutEffect, useRef, useState, useSyncExternalStore } from "react";
import { formatDuration } from "../../../lib/format";
import type { Store } from "../../../lib/store";
import type { LiveState, RecorderModel } from "../RecorderModel";
import { lengthWarning, levelPercent, waveformHeights } from "../texts";

/** What a canvas takes from its classes: its colour and font, read again when the theme changes. */
type Look = { color: string; font: string };
type Draw = (context: CanvasRenderingContext2D, width: number, height: number) => void;
type Box = { width: number; height: number };

/**
 * The theme is the class "dark" on the document's root element: one observer for the whole page
 * tells the canvases when it changes, so that they read their colours then and not at every draw.
 */
const themeListeners = new Set<() => void>();
let themeObserver: MutationObserver | null = null;
function onThemeChange(listener: () => void): () => void {
  if (!themeObserver && typeof MutationObserver !== "undefined") {
    themeObserver = new MutationObserver(() => {
      for (const notify of [...themeListeners]) notify();
    });
    themeObserver.observe(document.documentElement, { attributes: true, attributeFilter: ["class"] });
  }
  themeListeners.add(listener);
  return () => {
    themeListeners.delete(listener);
  };
}

const sameLook = (a: Look, b: Look) => a.color === b.color && a.font === b.font;

function lookOf(element: HTMLElement): Look {
  const style = getComputedStyle(element);
  return { color: style.color, font: `${style.fontWeight} ${style.fontSize} ${style.fontFamily}` };
}

/**
 * A canvas at the screen's pixel density, in the colour and font its classes give it. `paint(key,
 * draw, fallback)` draws it unless it already shows `key` at its present size and look, and makes
 * `fallback` the text inside it (rendered by React as its only child). `setup` puts the look into
 * the drawing context; it runs only when the context is new or was reset (a new size) or the look
 * changed, since setting a font costs about as much as drawing. Its size comes from its classes;
 * `size` gives it when fixed, else it is observed.
 */
function useCanvas(setup: (context: CanvasRenderingContext2D, look: Look) => void, size?: Box) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const [observed, setObserved] = useState<Box | null>(null);
  const box = size ?? observed;
  const shown = useRef<{ key: string; box: Box; look: Look } | null>(null);
  const look = useRef<Look | null>(null);
  const last = useRef<{ key: string; draw: Draw } | null>(null);
  const fixed = size !== undefined;
  useLayoutEffect(() => {
    const element = canvas.current;
    if (fixed || !element || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(([entry]) => setObserved({ width: entry.contentRect.width, height: entry.contentRect.height }));
    observer.observe(element);
    return () => observer.disconnect();
  }, [fixed]);
  const width = box?.width ?? 0;
  const height = box?.height ?? 0;
  // A render may have changed the classes: the look is read again at the next draw.
  useLayoutEffect(() => {
    look.current = null;
  });
  const draw = useCallback(() => {
    const element = canvas.current;
    const wanted = last.current;
    if (!element || !wanted || width <= 0 || height <= 0) return;
    look.current ??= lookOf(element);
    const before = shown.current;
    if (before && before.key === wanted.key && before.box.width === width && before.box.height === height && sameLook(before.look, look.current)) return;
    const context = element.getContext("2d");
    if (!context) return;
    const ratio = window.devicePixelRatio || 1;
    const pixelWidth = Math.round(width * ratio);
    const pixelHeight = Math.round(height * ratio);
    // A new size resets the context's state; so does a look that changed.
    let fresh = !before || !sameLook(before.look, look.current);
    if (element.width !== pixelWidth || element.height !== pixelHeight) {
      element.width = pixelWidth;
      element.height = pixelHeight;
      fresh = true;
    }
    if (fresh) {
      context.setTransform(ratio, 0, 0, ratio, 0, 0);
      setup(context, look.current);
    }
    context.clearRect(0, 0, width, height);
    wanted.draw(context, width, height);
    shown.current = { key: wanted.key, box: { width, height }, look: look.current };
  }, [setup, width, height]);
  useLayoutEffect(
    () =>
      onThemeChange(() => {
        look.current = null;
        draw();
      }),
    [draw],
  );
  const paint = useCallback(
    (key: string, drawing: Draw, fallback?: string) => {
      const element = canvas.current;
      if (!element) return;
      const text = element.firstChild;
      if (fallback !== undefined && text instanceof Text && text.data !== fallback) text.data = fallback;
      last.current = { key, draw: drawing };
      draw();
    },
    [draw],
  );
  return [canvas, paint] as const;
}

const fillInColour = (context: CanvasRenderingContext2D, look: Look) => {
  context.fillStyle = look.color;
};

const numberLook = (context: CanvasRenderingContext2D, look: Look) => {
  context.fillStyle = look.color;
  context.font = look.font;
  context.textAlign = "right";
  context.textBaseline = "middle";
};

/**
 * Runs `follow` with the store's value now, after every render (a size or theme may have changed)
 * and at every change of the store, without rendering the component.
 */
function useFollow<T>(store: Store<T>, follow: (value: T) => void): void {
  useLayoutEffect(() => follow(store.get()));
  useLayoutEffect(() => store.subscribe(() => follow(store.get())), [store, follow]);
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

const WAVEFORM = { width: 109, height: 26 };
const WAVEFORM_BAR = 4;
const WAVEFORM_GAP = 3;

function drawWaveform(heights: number[]): Draw {
  return (context, _width, height) => {
    heights.forEach((bar, index) => {
      context.beginPath();
      context.roundRect(index * (WAVEFORM_BAR + WAVEFORM_GAP), (height - bar) / 2, WAVEFORM_BAR, bar, WAVEFORM_BAR / 2);
      context.fill();
    });
  };
}

export function Waveform({ model }: { model: RecorderModel }) {
  const [canvas, paint] = useCanvas(fillInColour, WAVEFORM);
  const follow = useCallback(
    ({ levels }: LiveState) => {
      const heights = waveformHeights(Math.max(levels.microphone, levels.system));
      paint(heights.join(), drawWaveform(heights));
    },
    [paint],
  );
  useFollow(model.live, follow);
  return <canvas ref={canvas} className="h-[26px] w-[109px] text-brand dark:text-brand-light" aria-hidden="true" data-testid="waveform" />;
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

const PERCENT = { width: 36, height: 16 };

type Source = keyof LiveState["levels"];

/** One level bar with its percentage; both drawn, and the meter's value set, as the level changes. */
export function LevelBar({ model, source, label, disabled = false }: { model: RecorderModel; source: Source; label: string; disabled?: boolean }) {
  const id = useId();
  const meter = useRef<HTMLDivElement>(null);
  const [number, paintNumber] = useCanvas(numberLook, PERCENT);
  const [bar, paintBar] = useCanvas(fillInColour);
  const percentOf = useCallback((live: LiveState) => (disabled ? 0 : levelPercent(live.levels[source])), [disabled, source]);
  const follow = useCallback(
    (live: LiveState) => {
      const percent = percentOf(live);
      const text = `${percent}%`;
      // What assistive technology reads, and the text behind the drawn number, follow the level
      // here too: React set them at the last render, which a tick does not cause.
      const element = meter.current;
      if (element && element.getAttribute("aria-valuetext") !== text) {
        element.setAttribute("aria-valuenow", String(percent));
        element.setAttribute("aria-valuetext", text);
      }
      paintNumber(text, (context, width, height) => context.fillText(text, width, height / 2), text);
      paintBar(String(percent), (context, width, height) => {
        if (percent === 0) return;
        context.beginPath();
        context.roundRect(0, 0, (width * percent) / 100, height, height / 2);
        context.fill();
      });
    },
    [percentOf, paintNumber, paintBar],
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
        {/* The number is drawn; the text inside says what is drawn and is never shown. */}
        <canvas ref={number} className="h-4 w-9 text-slate-500 dark:text-slate-400" aria-hidden="true">
          {text}
        </canvas>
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
        <canvas ref={bar} className="block h-2 w-full text-brand-fill dark:text-brand-light" aria-hidden="true" />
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
