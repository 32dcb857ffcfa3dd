import type { ReactNode } from "react";
import { Mail } from "lucide-react";
import { LinkButton } from "./fields";

export function CheckEmailNotice({ message, onBack }: { message: ReactNode; onBack: () => void }) {
  return (
    <div className="space-y-5">
      <h1 className="text-[2rem] font-bold tracking-tight text-slate-900 dark:text-white">Revisa tu correo</h1>
      <p className="text-[15px] leading-relaxed text-slate-600 dark:text-slate-300">{message}</p>
      <div className="flex items-start gap-3 rounded-2xl border border-slate-200 bg-white p-4 dark:border-slate-800 dark:bg-slate-900">
        <span className="flex h-9 w-9 shrink-0 items-center justify-center rounded-xl bg-brand-tint text-brand-fill dark:bg-brand/20 dark:text-brand-light">
          <Mail className="h-5 w-5" aria-hidden="true" />
        </span>
        <p className="text-sm leading-relaxed text-amber-700 dark:text-amber-400">
          <strong>¿No lo ves?</strong> Revisa tu carpeta de spam o correo no deseado. A veces el mensaje llega ahí.
        </p>
      </div>
      <LinkButton onClick={onBack} className="text-sm">
        Volver al inicio de sesión
      </LinkButton>
    </div>
  );
}
