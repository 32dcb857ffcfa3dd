import { AlertTriangle, Download, Loader2, RotateCw, X } from "lucide-react";
import type { UpdateState } from "../UpdateState";
import { useUpdater } from "../hooks/useUpdater";

/** The strip under the header that offers, installs and finishes an update. */
export function UpdateBanner({ updates }: { updates: UpdateState }) {
  const u = useUpdater(updates);
  if (u.status === "idle") return null;

  const text =
    u.status === "available"
      ? u.viaSystem
        ? `Hay una versión nueva de Quorella (${u.version}). Llegará con las actualizaciones del gestor de paquetes del sistema.`
        : `Hay una versión nueva de Quorella (${u.version}).`
      : u.status === "downloading"
        ? u.progress === null
          ? `Instalando Quorella ${u.version}...`
          : `Instalando Quorella ${u.version} (${u.progress}%)`
        : `Quorella ${u.version} está lista. Reinicia para empezar a usarla.`;

  return (
    <div
      data-testid="update-banner"
      role="status"
      className="flex w-full shrink-0 items-start gap-3 border-b border-brand-fill/20 bg-brand-fill/5 px-6 py-2.5 text-sm dark:border-brand-light/20 dark:bg-brand-light/5"
    >
      {u.status === "downloading" ? (
        <Loader2 className="mt-0.5 h-4 w-4 shrink-0 animate-spin text-brand-fill dark:text-brand-light" aria-hidden="true" />
      ) : (
        <Download className="mt-0.5 h-4 w-4 shrink-0 text-brand-fill dark:text-brand-light" aria-hidden="true" />
      )}
      <div className="min-w-0 flex-1">
        <p className="font-medium text-slate-900 dark:text-slate-100">{text}</p>
        {u.status !== "downloading" && u.notes ? (
          <p className="mt-1 whitespace-pre-line text-xs text-slate-600 dark:text-slate-400">{u.notes}</p>
        ) : null}
        {u.error ? (
          <p role="alert" className="mt-1 flex items-center gap-1.5 text-xs font-medium text-amber-600 dark:text-amber-400">
            <AlertTriangle className="h-3.5 w-3.5 shrink-0" aria-hidden="true" />
            {u.error}
          </p>
        ) : null}
      </div>
      {u.status === "available" && !u.viaSystem ? (
        <button
          type="button"
          onClick={() => void u.install()}
          className="shrink-0 rounded-md bg-brand-fill px-3 py-1 text-xs font-semibold text-white hover:opacity-90"
        >
          Actualizar
        </button>
      ) : null}
      {u.status === "restart" ? (
        <button
          type="button"
          onClick={() => void u.restart()}
          className="flex shrink-0 items-center gap-1.5 rounded-md bg-brand-fill px-3 py-1 text-xs font-semibold text-white hover:opacity-90"
        >
          <RotateCw className="h-3.5 w-3.5" aria-hidden="true" />
          Reiniciar ahora
        </button>
      ) : null}
      {u.status === "available" ? (
        <button
          type="button"
          aria-label="Descartar el aviso de actualización"
          onClick={u.dismiss}
          className="shrink-0 rounded p-1 text-slate-500 hover:bg-slate-200/60 dark:text-slate-400 dark:hover:bg-slate-700/60"
        >
          <X className="h-4 w-4" aria-hidden="true" />
        </button>
      ) : null}
    </div>
  );
}
