// Recordings left in the store (an interrupted session, or kept for later), to process, export or discard.
import { Download, History, Trash2 } from "lucide-react";
import type { RecordingMeta } from "../../../lib/bridge";
import { formatDuration, formatStartTime } from "../../../lib/format";
import { roundSeconds } from "../RecorderModel";
import { CARD, FOCUS, SECONDARY_BUTTON } from "./parts";
import { Spinner } from "../../../components/Spinner";

function kindOf(meta: RecordingMeta): string {
  if (!meta.finished) return "Sesión interrumpida, audio recuperado";
  return meta.systemAudio ? "Micrófono y audio del sistema" : "Solo micrófono";
}

const ICON_BUTTON =
  "inline-flex h-9 w-9 items-center justify-center rounded-xl border border-slate-300 text-slate-600 transition hover:bg-slate-50 hover:text-slate-900 disabled:cursor-not-allowed disabled:opacity-50 dark:border-slate-700 dark:text-slate-300 dark:hover:bg-slate-800 dark:hover:text-white " +
  FOCUS;

export function PendingList({
  pending,
  savingId,
  busy,
  onProcess,
  onSave,
  onDiscard,
}: {
  pending: RecordingMeta[];
  savingId: string | null;
  busy: boolean;
  onProcess: (meta: RecordingMeta) => void;
  onSave: (id: string) => void;
  onDiscard: (id: string) => void;
}) {
  return (
    <section className={`${CARD} p-5`} aria-labelledby="pending-heading">
      <h2 id="pending-heading" className="flex items-center gap-2 text-[15px] font-semibold text-slate-900 dark:text-slate-100">
        <History className="h-[18px] w-[18px] text-brand dark:text-brand-light" aria-hidden="true" />
        {`Grabaciones sin procesar (${pending.length})`}
      </h2>
      <p className="mt-1 text-sm text-slate-500 dark:text-slate-400">Puedes procesarlas aquí o guardar una copia MP3 para subirla después desde la app web.</p>
      <ul className="mt-4 divide-y divide-slate-200 dark:divide-slate-800">
        {pending.map((meta) => {
          const exporting = savingId === meta.id;
          return (
            <li key={meta.id} className="flex items-center gap-3 py-3 first:pt-0 last:pb-0" data-recording-id={meta.id}>
              <div className="min-w-0 flex-1">
                <p className="text-sm font-medium text-slate-800 dark:text-slate-100">{`${formatStartTime(meta.startedAtMs)}, ${formatDuration(roundSeconds(meta.seconds))}`}</p>
                <p className="text-xs text-slate-500 dark:text-slate-400">{kindOf(meta)}</p>
              </div>
              <button type="button" className={`${SECONDARY_BUTTON} !py-2`} disabled={exporting || busy} onClick={() => onProcess(meta)}>
                Procesar
              </button>
              <button
                type="button"
                className={ICON_BUTTON}
                aria-label="Guardar audio MP3"
                title="Guardar audio MP3"
                disabled={savingId !== null}
                aria-busy={exporting || undefined}
                onClick={() => onSave(meta.id)}
              >
                {exporting ? <Spinner className="h-4 w-4" /> : <Download className="h-4 w-4" aria-hidden="true" />}
              </button>
              <button
                type="button"
                className={`${ICON_BUTTON} hover:!text-red-600 dark:hover:!text-red-400`}
                aria-label="Descartar la grabación"
                title="Descartar la grabación"
                disabled={exporting}
                onClick={() => onDiscard(meta.id)}
              >
                <Trash2 className="h-4 w-4" aria-hidden="true" />
              </button>
            </li>
          );
        })}
      </ul>
    </section>
  );
}
