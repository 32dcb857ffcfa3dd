import { Mic } from "lucide-react";

/** The recording tab until the recording screen arrives. */
export function RecordPlaceholder() {
  return (
    <div className="flex h-full flex-col items-center justify-center gap-3 p-10 text-center text-slate-500 dark:text-slate-400">
      <span className="flex h-14 w-14 items-center justify-center rounded-2xl bg-brand-tint text-brand-fill dark:bg-brand/20 dark:text-brand-light">
        <Mic className="h-7 w-7" aria-hidden="true" />
      </span>
      <p className="text-sm">La grabación de reuniones llega en la próxima versión.</p>
    </div>
  );
}
