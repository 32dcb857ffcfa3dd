// What the window shows: the start-up screen, the sign-in screens or the main window. The main
// window's screens are a chunk of their own, loaded once a session exists (the start-up screen
// stays up meanwhile).
import { lazy, Suspense, useEffect, useState } from "react";
import { AuthScreens } from "../../features/auth";
import { MinutesHistory } from "../../features/history/MinutesHistory";
import { UpdateState } from "../../features/updater/UpdateState";
import { useAuth } from "../../lib/session";
import { StartupScreen } from "./StartupScreen";
import type { Tab } from "./tabs";

const MainWindow = lazy(() => import("./MainWindow"));

export interface FrameServices {
  history: MinutesHistory;
  updates: UpdateState;
}

export function AppFrame({ services }: { services?: FrameServices }) {
  const { session, ready, plan, signOut } = useAuth();
  const [owned] = useState<FrameServices>(() => services ?? { history: new MinutesHistory(), updates: new UpdateState() });
  const { history, updates } = owned;
  const [tab, setTab] = useState<Tab>("record");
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
  return (
    <Suspense fallback={<StartupScreen />}>
      <MainWindow email={session.user?.email ?? null} plan={plan} onSignOut={() => void signOut()} history={history} updates={updates} tab={tab} onSelectTab={setTab} />
    </Suspense>
  );
}
