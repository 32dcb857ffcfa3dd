// The main window, after sign-in: the sidebar, the tab's header, the update banner and the tab's
// screen. A chunk of its own: the sign-in screens never load the screens behind them.
import { Brain } from "lucide-react";
import { HistoryScreen } from "../../features/history/components/HistoryScreen";
import type { MinutesHistory } from "../../features/history/MinutesHistory";
import { RecordingScreen } from "../../features/recording";
import { SettingsScreen } from "../../features/settings";
import { UpdateBanner } from "../../features/updater/components/UpdateBanner";
import type { UpdateState } from "../../features/updater/UpdateState";
import { openUrl } from "../../lib/bridge";
import { appConfig } from "../../lib/config";
import { useStore } from "../../lib/store";
import { Sidebar } from "./Sidebar";
import { tabTitles, type Tab } from "./tabs";

export function openActa(id: string): void {
  void openUrl(`${appConfig.apiBaseUrl}/actas/${encodeURIComponent(id)}`).catch(() => undefined);
}

export interface MainWindowProps {
  email: string | null;
  plan: string | null;
  onSignOut: () => void;
  history: MinutesHistory;
  updates: UpdateState;
  // The open tab, kept by the frame: signing out and in again comes back to it.
  tab: Tab;
  onSelectTab: (tab: Tab) => void;
}

export default function MainWindow({ email, plan, onSignOut, history, updates, tab, onSelectTab }: MainWindowProps) {
  const historyState = useStore(history);
  const titles = tabTitles[tab];
  return (
    <div className="flex h-full min-h-screen bg-slate-50 text-slate-900 dark:bg-[#0a0f1c] dark:text-slate-100">
      <Sidebar tab={tab} onSelect={onSelectTab} actasCount={historyState.actas.length} email={email} plan={plan} onSignOut={onSignOut} />
      <div className="flex min-w-0 flex-1 flex-col">
        {/* Its right end stays free: the window draws its own buttons over the page's top-right corner
            and says how wide they are in --window-controls-width (none outside the window). */}
        <header
          data-drag-region
          className="flex h-12 shrink-0 items-center justify-between border-b border-slate-200 pl-6 pr-[calc(var(--window-controls-width,0px)_+_1rem)] dark:border-slate-800"
        >
          <div className="flex min-w-0 items-baseline gap-3">
            <h1 className="shrink-0 whitespace-nowrap text-xs font-bold uppercase tracking-[0.14em] text-slate-900 dark:text-slate-100">{titles.title}</h1>
            <p className="truncate text-xs text-slate-500 dark:text-slate-400">{titles.subtitle}</p>
          </div>
          <div className="flex shrink-0 items-center gap-1.5 whitespace-nowrap pl-3 text-xs font-semibold text-brand-fill dark:text-brand-light">
            <Brain className="h-4 w-4" aria-hidden="true" />
            IA Activa
          </div>
        </header>
        <UpdateBanner updates={updates} />
        <main className="min-h-0 flex-1 overflow-y-auto">
          {tab === "record" ? (
            <RecordingScreen onSaved={() => void history.refresh()} onOpenActa={openActa} />
          ) : tab === "actas" ? (
            <HistoryScreen {...historyState} onRefresh={() => void history.refresh()} onOpenActa={openActa} />
          ) : (
            <SettingsScreen />
          )}
        </main>
      </div>
    </div>
  );
}
