// What the window shows: the start-up screen, the sign-in screens or the main window.
import { useEffect, useState } from "react";
import { Brain } from "lucide-react";
import { AuthScreens } from "../../features/auth";
import { HistoryScreen, MinutesHistory } from "../../features/history";
import { RecordingScreen } from "../../features/recording";
import { SettingsScreen } from "../../features/settings";
import { UpdateBanner, UpdateState } from "../../features/updater";
import { openUrl } from "../../lib/bridge";
import { appConfig } from "../../lib/config";
import { useAuth } from "../../lib/session";
import { useStore } from "../../lib/store";
import { Sidebar } from "./Sidebar";
import { StartupScreen } from "./StartupScreen";
import { tabTitles, type Tab } from "./tabs";

export interface FrameServices {
  history: MinutesHistory;
  updates: UpdateState;
}

export function openActa(id: string): void {
  void openUrl(`${appConfig.apiBaseUrl}/actas/${encodeURIComponent(id)}`).catch(() => undefined);
}

export function AppFrame({ services }: { services?: FrameServices }) {
  const { session, ready, plan, signOut } = useAuth();
  const [owned] = useState<FrameServices>(() => services ?? { history: new MinutesHistory(), updates: new UpdateState() });
  const { history, updates } = owned;
  const [tab, setTab] = useState<Tab>("record");
  const historyState = useStore(history);
  const signedIn = Boolean(session);

  useEffect(() => {
    updates.start();
    return () => updates.stop();
  }, [updates]);

  useEffect(() => {
    history.setEnabled(signedIn);
  }, [history, signedIn]);

  if (!ready) return <StartupScreen />;
  if (!session) return <AuthScreens />;

  const titles = tabTitles[tab];
  return (
    <div className="flex h-full min-h-screen bg-slate-50 text-slate-900 dark:bg-[#0a0f1c] dark:text-slate-100">
      <Sidebar
        tab={tab}
        onSelect={setTab}
        actasCount={historyState.actas.length}
        email={session.user?.email ?? null}
        plan={plan}
        onSignOut={() => void signOut()}
      />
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
