// What the recording screen shows of a generation: the progress card while the pipeline is busy,
// the completion card and the failure card. Nothing while it is idle.
import { useEffect, useRef } from "react";
import { AlertCircle, Check, CheckCircle2, Download, ExternalLink, Mic, RotateCcw, X } from "lucide-react";
import type { GenerationState } from "../GenerationPipeline";
import { isBusy, phaseInfo, STEP_LABELS, stepStates, type BusyPhase, type StepState } from "../rules";
import { Spinner } from "../../../components/Spinner";

export interface GenerationPanelProps {
  state: GenerationState;
  /** The minutes saved last by this screen ("Abrir acta en navegador" only then). */
  savedActaId: string | null;
  stoppedForGeneration: boolean;
  /** A recording is loaded: "Reintentar" and the MP3 link are offered. */
  hasRecording: boolean;
  /** An MP3 export is running. */
  exporting: boolean;
  onCancel: () => void;
  onRetry: () => void;
  onRetrySave: () => void;
  onStartOver: (keep: boolean) => void;
  onSaveAudio: () => void;
  onOpenActa: (id: string) => void;
}

const FOCUS =
  "focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-brand focus-visible:ring-offset-2 focus-visible:ring-offset-white dark:focus-visible:ring-brand-light dark:focus-visible:ring-offset-[#0a0f1c]";
const CARD = "rounded-2xl border border-slate-200 bg-white p-6 shadow-sm dark:border-slate-800 dark:bg-slate-900/60";
const PRIMARY =
  "inline-flex items-center justify-center gap-2 rounded-xl bg-brand-fill px-4 py-2.5 text-sm font-semibold text-white shadow-sm transition hover:bg-brand-strong disabled:cursor-not-allowed disabled:bg-slate-300 disabled:text-slate-500 disabled:shadow-none dark:disabled:bg-slate-700 dark:disabled:text-slate-400 " +
  FOCUS;
const SECONDARY =
  "inline-flex items-center justify-center gap-2 rounded-xl border border-slate-300 px-4 py-2.5 text-sm font-medium text-slate-700 transition hover:bg-slate-50 disabled:cursor-not-allowed disabled:opacity-50 dark:border-slate-700 dark:text-slate-200 dark:hover:bg-slate-800 " +
  FOCUS;
const LINK =
  "inline-flex items-center gap-1.5 rounded text-sm font-medium text-brand-fill underline-offset-2 hover:underline disabled:cursor-not-allowed disabled:opacity-50 dark:text-brand-light " +
  FOCUS;

const stepLooks: Record<StepState, { dot: string; label: string; spoken: string }> = {
  done: { dot: "bg-emerald-500 text-white", label: "text-slate-700 dark:text-slate-200", spoken: "completado" },
  current: { dot: "bg-brand-fill text-white ring-4 ring-brand/20", label: "font-semibold text-slate-900 dark:text-white", spoken: "en curso" },
  pending: { dot: "bg-slate-200 text-slate-500 dark:bg-slate-800 dark:text-slate-400", label: "text-slate-400 dark:text-slate-500", spoken: "pendiente" },
};

function StepStrip({ phase }: { phase: BusyPhase }) {
  const states = stepStates(phase);
  return (
    <ol className="mt-6 grid grid-cols-4 gap-2" aria-label="Pasos de la generación">
      {STEP_LABELS.map((label, index) => {
        const look = stepLooks[states[index]];
        return (
          <li key={label} data-step={states[index]} aria-current={states[index] === "current" ? "step" : undefined} className="flex flex-col items-center gap-2 text-center">
            <span className={`flex h-8 w-8 items-center justify-center rounded-full text-xs font-bold ${look.dot}`} aria-hidden="true">
              {states[index] === "done" ? <Check className="h-4 w-4" /> : index + 1}
            </span>
            <span className={`text-xs ${look.label}`}>
              {label}
              <span className="sr-only">{` (${look.spoken})`}</span>
            </span>
          </li>
        );
      })}
    </ol>
  );
}

function Notice({ text }: { text: string | null }) {
  if (!text) return null;
  return <p className="mt-4 rounded-xl border border-slate-200 bg-slate-50 px-4 py-3 text-sm text-slate-700 dark:border-slate-700 dark:bg-slate-800/60 dark:text-slate-200">{text}</p>;
}

/** Moves the keyboard focus to a card's heading when the card appears (its button is gone). */
function useFocusOnShow() {
  const heading = useRef<HTMLHeadingElement>(null);
  useEffect(() => heading.current?.focus(), []);
  return heading;
}

function ProgressCard({ state, onCancel }: { state: GenerationState; onCancel: () => void }) {
  const phase = state.phase as BusyPhase;
  const info = phaseInfo[phase];
  // The button that started the generation is gone: the keyboard lands on the card, one Tab from "Cancelar".
  const heading = useFocusOnShow();
  return (
    <section className={CARD} aria-labelledby="generation-progress-title" aria-busy="true">
      <div className="flex items-start gap-4">
        <span className="flex h-12 w-12 shrink-0 items-center justify-center rounded-2xl bg-brand-tint text-brand-fill dark:bg-brand/20 dark:text-brand-light">
          <Spinner className="h-6 w-6" />
        </span>
        <div role="status">
          <h2 id="generation-progress-title" ref={heading} tabIndex={-1} className={`rounded text-lg font-semibold text-slate-900 dark:text-white ${FOCUS}`}>
            {info.title}
          </h2>
          <p className="mt-1 text-sm text-slate-600 dark:text-slate-300">{info.description}</p>
        </div>
      </div>
      <Notice text={state.notice} />
      <StepStrip phase={phase} />
      <div className="mt-6 flex flex-wrap items-center justify-between gap-3 border-t border-slate-200 pt-4 dark:border-slate-800">
        <p className="text-xs text-slate-500 dark:text-slate-400">El proceso continúa en la nube. Puedes cerrar esta ventana.</p>
        <button type="button" className={SECONDARY} onClick={onCancel}>
          <X className="h-4 w-4" aria-hidden="true" />
          {state.adopted ? "Dejar de seguir" : "Cancelar"}
        </button>
      </div>
    </section>
  );
}

function CompletionCard({ props }: { props: GenerationPanelProps }) {
  const { state, savedActaId, stoppedForGeneration, onOpenActa, onStartOver } = props;
  const heading = useFocusOnShow();
  return (
    <section className={CARD} aria-labelledby="generation-done-title">
      <div className="flex items-start gap-4">
        <span className="flex h-12 w-12 shrink-0 items-center justify-center rounded-2xl bg-emerald-100 text-emerald-600 dark:bg-emerald-500/15 dark:text-emerald-400">
          <CheckCircle2 className="h-6 w-6" aria-hidden="true" />
        </span>
        <div>
          <h2 id="generation-done-title" ref={heading} tabIndex={-1} className={`rounded text-lg font-semibold text-slate-900 dark:text-white ${FOCUS}`}>
            ¡Acta generada con éxito!
          </h2>
          <p className="mt-1 text-sm text-slate-600 dark:text-slate-300">La síntesis y los acuerdos de la reunión ya están listos en tu panel.</p>
        </div>
      </div>
      <Notice text={state.notice} />
      <div className="mt-6 flex flex-wrap gap-3">
        {savedActaId ? (
          <button type="button" className={PRIMARY} onClick={() => onOpenActa(savedActaId)}>
            <ExternalLink className="h-4 w-4" aria-hidden="true" />
            Abrir acta en navegador
          </button>
        ) : null}
        <button type="button" className={SECONDARY} onClick={() => onStartOver(stoppedForGeneration || state.adopted)}>
          <Mic className="h-4 w-4" aria-hidden="true" />
          Grabar otra reunión
        </button>
      </div>
    </section>
  );
}

function FailureCard({ props }: { props: GenerationPanelProps }) {
  const { state, hasRecording, exporting, onRetry, onRetrySave, onStartOver, onSaveAudio } = props;
  const heading = useFocusOnShow();
  return (
    <section className={CARD} aria-labelledby="generation-failed-title">
      <div className="flex items-start gap-4">
        <span className="flex h-12 w-12 shrink-0 items-center justify-center rounded-2xl bg-red-100 text-red-600 dark:bg-red-500/15 dark:text-red-400">
          <AlertCircle className="h-6 w-6" aria-hidden="true" />
        </span>
        <div className="min-w-0">
          <h2 id="generation-failed-title" ref={heading} tabIndex={-1} className={`rounded text-lg font-semibold text-slate-900 dark:text-white ${FOCUS}`}>
            No pudimos procesar el acta
          </h2>
          <p role="alert" className="mt-1 break-words text-sm font-medium text-red-700 dark:text-red-300">
            {state.error}
          </p>
        </div>
      </div>
      <p className="mt-4 text-sm text-slate-600 dark:text-slate-300">
        {state.canRetrySave
          ? "El acta ya está redactada y solo faltó guardarla, así que reintentar no vuelve a transcribir la reunión ni gasta horas de tu plan otra vez."
          : "El archivo de audio sigue intacto en tu equipo. Puedes reintentar la generación sin volver a grabar."}
      </p>
      <div className="mt-6 flex flex-wrap items-center gap-3">
        {state.canRetrySave ? (
          <button type="button" className={PRIMARY} disabled={exporting} onClick={onRetrySave}>
            <RotateCcw className="h-4 w-4" aria-hidden="true" />
            Reintentar el guardado
          </button>
        ) : hasRecording ? (
          <button type="button" className={PRIMARY} disabled={exporting} onClick={onRetry}>
            <RotateCcw className="h-4 w-4" aria-hidden="true" />
            Reintentar
          </button>
        ) : null}
        <button type="button" className={SECONDARY} onClick={() => onStartOver(true)}>
          Empezar de nuevo
        </button>
      </div>
      {hasRecording ? (
        <div className="mt-4">
          <button type="button" className={LINK} disabled={exporting} aria-busy={exporting || undefined} onClick={onSaveAudio}>
            {exporting ? <Spinner className="h-4 w-4" /> : <Download className="h-4 w-4" aria-hidden="true" />}
            Guardar audio MP3
          </button>
        </div>
      ) : null}
    </section>
  );
}

export function GenerationPanel(props: GenerationPanelProps) {
  const { phase } = props.state;
  if (isBusy(phase)) return <ProgressCard state={props.state} onCancel={props.onCancel} />;
  if (phase === "completed") return <CompletionCard props={props} />;
  if (phase === "error") return <FailureCard props={props} />;
  return null;
}
