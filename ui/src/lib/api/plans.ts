// The account's plan as the screens present it. Unknown, missing or null ids count as "free".

export type PlanId = "free" | "lite" | "pro" | "enterprise";

export const planNames: Record<PlanId, { name: string; tag: string }> = {
  free: { name: "Plan Básico", tag: "GRATIS" },
  lite: { name: "Plan Lite", tag: "LITE" },
  pro: { name: "Plan Profesional", tag: "PRO" },
  enterprise: { name: "Plan Enterprise", tag: "ENTERPRISE" },
};

/** Sidebar badges: text and the Tailwind classes of their look. */
export const planBadges: Record<PlanId, { label: string; className: string }> = {
  free: { label: "GRATIS", className: "bg-slate-200 text-slate-600 dark:bg-slate-700 dark:text-slate-200" },
  lite: { label: "LITE", className: "bg-brand-tint text-brand-strong dark:bg-brand/20 dark:text-brand-light" },
  pro: { label: "PRO", className: "bg-brand-fill text-white" },
  enterprise: { label: "ENTERPRISE", className: "bg-brand-strong text-white" },
};

export function planIdOf(plan: unknown): PlanId {
  return typeof plan === "string" && Object.prototype.hasOwnProperty.call(planNames, plan) ? (plan as PlanId) : "free";
}
