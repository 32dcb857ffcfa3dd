// The recording that was just stopped or taken from the list: its length, what was trimmed, and
// what can be done with it. The generation side plugs in through `onGenerate` and `children`.
import { useEffect, useRef, type ReactNode } from "react";
import { Archive, CheckCircle2, Download, Sparkles, Trash2 } from "lucide-react";
import { formatDuration } from "../../../lib/format";
import { MAX_UPLOAD_MB } from "../texts";
import { CARD, FOCUS, LINK_BUTTON, Message, PRIMARY_BUTTON, SECONDARY_BUTTON } from "./parts";
import { Spinner } from "../../../components/Spinner";

export interface FinishedCardProps {
  seconds: number;
  trimmedSeconds: number;
  oversized: boolean;
  saving: boolean;
  name: string;
  onNameChange: (name: string) => void;
  /** Starts the generation; without it the button stays disabled. */
  onGenerate?: () => void;
  onDiscard: () => void;
  onKeep: () => void;
  onSave: () => void;
  children?: ReactNode;
}

export function FinishedCard({ seconds, trimmedSeconds, oversized, saving, name, onNameChange, onGenerate, onDiscard, onKeep, onSave, children }: FinishedCardProps) {
  const heading = useRef<HTMLHeadingElement>(null);
  // The stop button that had the focus is gone: the focus moves to what replaced it.
  useEffect(() => heading.current?.focus(), []);
  return (
    <section className={`${CARD} p-6`} aria-labelledby="finished-heading">
      <div className="flex items-center gap-3">
        <span className="flex h-11 w-11 shrink-0 items-center justify-center rounded-2xl bg-emerald-100 text-emerald-600 dark:bg-emerald-500/15 dark:text-emerald-400">
          <CheckCircle2 className="h-6 w-6" aria-hidden="true" />
        </span>
        <div>
          <h2 id="finished-heading" ref={heading} tabIndex={-1} className={`rounded text-lg font-semibold text-slate-900 dark:text-white ${FOCUS}`}>
            Grabación completada
          </h2>
          <p className="text-sm text-slate-600 dark:text-slate-300">
            Duración: <strong className="font-semibold text-slate-900 dark:text-white">{formatDuration(seconds)}</strong>. Lista para procesar
          </p>
        </div>
      </div>
      {trimmedSeconds > 0 ? <p className="mt-3 text-sm text-slate-500 dark:text-slate-400">{`Se dejaron fuera ${formatDuration(trimmedSeconds)} de silencio.`}</p> : null}
      {oversized ? (
        <div className="mt-4">
          <Message tone="warning">
            {`Esta grabación pasa de los ${MAX_UPLOAD_MB} MB que acepta la subida, así que no se puede generar el acta con ella. Sigue guardada en el equipo por si la necesitas.`}
          </Message>
        </div>
      ) : null}
      <div className="mt-5">
        <label htmlFor="meeting-name" className="text-sm font-medium text-slate-800 dark:text-slate-100">
          Nombre de la reunión (opcional)
        </label>
        <input
          id="meeting-name"
          type="text"
          value={name}
          onChange={(event) => onNameChange(event.target.value)}
          placeholder="Ej. Sincronización semanal de producto"
          aria-describedby="meeting-name-help"
          className={`mt-2 w-full rounded-xl border border-slate-300 bg-white px-3.5 py-2.5 text-sm text-slate-900 placeholder:text-slate-400 dark:border-slate-700 dark:bg-slate-900 dark:text-white dark:placeholder:text-slate-500 ${FOCUS}`}
        />
        <p id="meeting-name-help" className="mt-1.5 text-xs text-slate-500 dark:text-slate-400">
          Ayuda a identificar el audio. La IA redactará el título y contenido del acta.
        </p>
      </div>
      <div className="mt-6 flex flex-wrap items-center gap-3">
        <button type="button" className={PRIMARY_BUTTON} disabled={!onGenerate || oversized || saving} onClick={onGenerate}>
          <Sparkles className="h-4 w-4" aria-hidden="true" />
          Generar acta con IA
        </button>
        <button type="button" className={SECONDARY_BUTTON} disabled={saving} onClick={onKeep}>
          <Archive className="h-4 w-4" aria-hidden="true" />
          Dejar para más tarde
        </button>
        <button type="button" className={`${SECONDARY_BUTTON} hover:!border-red-300 hover:!text-red-700 dark:hover:!border-red-500/50 dark:hover:!text-red-300`} disabled={saving} onClick={onDiscard}>
          <Trash2 className="h-4 w-4" aria-hidden="true" />
          Descartar
        </button>
      </div>
      <div className="mt-4">
        <button type="button" className={LINK_BUTTON} disabled={saving} aria-busy={saving || undefined} onClick={onSave}>
          {saving ? <Spinner className="h-4 w-4" /> : <Download className="h-4 w-4" aria-hidden="true" />}
          Guardar audio MP3 para usarlo después en la web
        </button>
      </div>
      {children}
    </section>
  );
}
