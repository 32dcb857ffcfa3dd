import { LogOut } from "lucide-react";
import { planBadges, planIdOf } from "../../lib/api/plans";
import { LogoMark, Wordmark } from "../../components/brand/Brand";
import { avatarLetter } from "../../lib/format";
import { tabTitles, TAB_ORDER, type Tab } from "./tabs";

function NavItem({ tab, active, count, onSelect }: { tab: Tab; active: boolean; count: number; onSelect: (tab: Tab) => void }) {
  const { entry, icon: Icon } = tabTitles[tab];
  return (
    <button
      type="button"
      onClick={() => onSelect(tab)}
      aria-current={active ? "page" : undefined}
      className={
        "flex w-full items-center gap-3 rounded-xl px-3 py-2.5 text-sm font-semibold transition " +
        (active
          ? "bg-brand-fill text-white shadow-sm"
          : "text-slate-600 hover:bg-slate-200/70 hover:text-slate-900 dark:text-slate-300 dark:hover:bg-slate-800 dark:hover:text-white")
      }
    >
      <Icon className="h-[18px] w-[18px]" strokeWidth={active ? 2 : 2.5} fill={active ? "currentColor" : "none"} fillOpacity={active ? 0.25 : 0} aria-hidden="true" />
      <span className="flex-1 text-left">{entry}</span>
      {tab === "actas" && count > 0 ? (
        <span
          data-testid="actas-count"
          className={`rounded-full px-2 py-0.5 text-[11px] font-bold ${active ? "bg-white/25 text-white" : "bg-brand-tint text-brand-strong dark:bg-brand/25 dark:text-brand-light"}`}
        >
          {count}
        </span>
      ) : null}
    </button>
  );
}

export interface SidebarProps {
  tab: Tab;
  onSelect: (tab: Tab) => void;
  actasCount: number;
  email: string | null;
  plan: string | null;
  onSignOut: () => void;
}

export function Sidebar({ tab, onSelect, actasCount, email, plan, onSignOut }: SidebarProps) {
  const badge = planBadges[planIdOf(plan)];
  return (
    <aside className="flex w-64 shrink-0 flex-col border-r border-slate-200 bg-slate-100/80 dark:border-slate-800/80 dark:bg-[#0d1220]">
      <div data-drag-region className="h-10 shrink-0" />
      <div className="flex items-center gap-3 px-5 pb-6">
        <LogoMark className="h-9 w-9" />
        <div className="flex flex-col gap-1">
          <Wordmark className="h-[17px]" />
          <span className="text-[11px] font-semibold uppercase tracking-[0.2em] text-slate-500 dark:text-slate-400">Desktop</span>
        </div>
      </div>
      <nav className="flex-1 space-y-1 px-3" aria-label="Navegación">
        {TAB_ORDER.map((item) => (
          <NavItem key={item} tab={item} active={item === tab} count={actasCount} onSelect={onSelect} />
        ))}
      </nav>
      <div className="m-3 flex items-center gap-3 rounded-2xl border border-slate-200 bg-white p-3 dark:border-slate-800 dark:bg-slate-900/70">
        <div className="relative">
          <div className="flex h-9 w-9 items-center justify-center rounded-xl bg-brand-fill text-sm font-bold text-white">{avatarLetter(email)}</div>
          <span className="absolute -bottom-0.5 -right-0.5 h-2.5 w-2.5 rounded-full bg-emerald-500 ring-2 ring-white dark:ring-slate-900" />
        </div>
        <div className="min-w-0 flex-1">
          <p className="truncate text-[13px] font-medium text-slate-800 dark:text-slate-100" title={email ?? undefined} data-testid="account-email">
            {email ?? ""}
          </p>
          <span data-testid="plan-badge" className={`mt-0.5 inline-block rounded-md px-1.5 py-0.5 text-[10px] font-bold tracking-wide ${badge.className}`}>
            {badge.label}
          </span>
        </div>
        <button
          type="button"
          onClick={onSignOut}
          title="Cerrar sesión"
          aria-label="Cerrar sesión"
          className="rounded-lg p-2 text-slate-400 transition hover:bg-slate-100 hover:text-slate-700 dark:hover:bg-slate-800 dark:hover:text-slate-200"
        >
          <LogOut className="h-4 w-4" aria-hidden="true" />
        </button>
      </div>
    </aside>
  );
}
