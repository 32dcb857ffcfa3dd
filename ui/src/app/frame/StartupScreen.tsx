import { Loader2 } from "lucide-react";

/** Shown while the stored session is read; dark in both themes. */
export function StartupScreen() {
  return (
    <div className="flex h-full min-h-screen flex-col items-center justify-center gap-5 bg-[#07080d] text-slate-300" role="status">
      <div className="flex h-16 w-16 items-center justify-center rounded-2xl bg-brand/20 ring-1 ring-brand/40">
        <Loader2 className="h-7 w-7 animate-spin text-brand-light" aria-hidden="true" />
      </div>
      <p className="text-sm tracking-wide">Iniciando Quorella...</p>
    </div>
  );
}
