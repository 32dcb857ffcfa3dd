import { X } from "lucide-react";
import { openPrivacySettings, type Notice } from "../../../lib/bridge";
import { FOCUS, Message } from "./parts";

/** The engine's last notice: a warning or an information, with the way to the system's settings when it helps. */
export function NoticeBanner({ notice, onDismiss }: { notice: Notice; onDismiss: () => void }) {
  return (
    <Message
      tone={notice.kind === "warning" ? "warning" : "info"}
      role="status"
      actions={
        <button type="button" aria-label="Descartar el aviso" onClick={onDismiss} className={`-m-1 rounded-lg p-1 opacity-70 hover:opacity-100 ${FOCUS}`}>
          <X className="h-4 w-4" aria-hidden="true" />
        </button>
      }
    >
      <p>{notice.message}</p>
      {notice.settings ? (
        <button
          type="button"
          onClick={() => void openPrivacySettings().catch(() => undefined)}
          className={`mt-2 rounded-lg border border-slate-400/50 px-3 py-1.5 text-xs font-semibold hover:bg-black/5 dark:hover:bg-white/10 ${FOCUS}`}
        >
          Abrir Ajustes del sistema
        </button>
      ) : null}
    </Message>
  );
}
