// Small pieces the recording screen's blocks share: cards, message styles, buttons' focus ring.
import type { ReactNode } from "react";
import { AlertCircle, AlertTriangle, CheckCircle2, Info, type LucideIcon } from "lucide-react";

/** Keyboard focus shows as a brand-coloured ring on every control of the screen. */
export const FOCUS =
  "focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-brand focus-visible:ring-offset-2 focus-visible:ring-offset-white dark:focus-visible:ring-brand-light dark:focus-visible:ring-offset-[#0a0f1c]";

/**
 * A card's shadow is a hairline without blur: the web view repaints a blurred shadow whole, from a
 * fresh mask the card's size, whenever anything inside the card changes, and during a recording
 * the clock and the levels change several times a second.
 */
export const CARD =
  "rounded-2xl border border-slate-200 bg-white shadow-[0_1px_0_0_rgb(15_23_42/0.05)] dark:border-slate-800 dark:bg-slate-900/60";

export const PRIMARY_BUTTON =
  "inline-flex items-center justify-center gap-2 rounded-xl bg-brand-fill px-4 py-2.5 text-sm font-semibold text-white shadow-sm transition hover:bg-brand-strong disabled:cursor-not-allowed disabled:bg-slate-300 disabled:text-slate-500 disabled:shadow-none dark:disabled:bg-slate-700 dark:disabled:text-slate-400 " +
  FOCUS;

export const SECONDARY_BUTTON =
  "inline-flex items-center justify-center gap-2 rounded-xl border border-slate-300 px-4 py-2.5 text-sm font-medium text-slate-700 transition hover:bg-slate-50 disabled:cursor-not-allowed disabled:opacity-50 dark:border-slate-700 dark:text-slate-200 dark:hover:bg-slate-800 " +
  FOCUS;

export const LINK_BUTTON =
  "inline-flex items-center gap-1.5 rounded text-sm font-medium text-brand-fill underline-offset-2 hover:underline disabled:cursor-not-allowed disabled:opacity-50 dark:text-brand-light " +
  FOCUS;

export type Tone = "info" | "warning" | "error" | "success";

const tones: Record<Tone, { box: string; icon: LucideIcon }> = {
  info: {
    box: "border-slate-200 bg-slate-50 text-slate-700 dark:border-slate-700 dark:bg-slate-800/60 dark:text-slate-200",
    icon: Info,
  },
  warning: {
    box: "border-amber-300 bg-amber-50 text-amber-900 dark:border-amber-500/40 dark:bg-amber-500/10 dark:text-amber-200",
    icon: AlertTriangle,
  },
  error: {
    box: "border-red-300 bg-red-50 text-red-800 dark:border-red-500/40 dark:bg-red-500/10 dark:text-red-200",
    icon: AlertCircle,
  },
  success: {
    box: "border-emerald-300 bg-emerald-50 text-emerald-900 dark:border-emerald-500/40 dark:bg-emerald-500/10 dark:text-emerald-200",
    icon: CheckCircle2,
  },
};

/** A message in one of the screen's styles; `role` makes assistive technology announce it. */
export function Message({ tone, role, children, actions }: { tone: Tone; role?: "alert" | "status"; children: ReactNode; actions?: ReactNode }) {
  const { box, icon: Icon } = tones[tone];
  return (
    <div role={role} data-tone={tone} className={`flex items-start gap-3 rounded-xl border px-4 py-3 text-sm leading-relaxed ${box}`}>
      <Icon className="mt-0.5 h-[18px] w-[18px] shrink-0" aria-hidden="true" />
      <div className="min-w-0 flex-1">{children}</div>
      {actions}
    </div>
  );
}
