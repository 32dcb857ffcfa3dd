// The session context the whole window reads: session, readiness, plan and sign-out.
import { createContext, useContext, useEffect, useMemo, useState, type ReactNode } from "react";
import { accountApi } from "../api/account";
import type { PlanId } from "../api/plans";
import { getSession, onSessionChange, signOut as backendSignOut, type BackendSession } from "../backend";
import { ensureDeepLinkListener } from "./deepLinks";

export interface AuthContextValue {
  session: BackendSession | null;
  ready: boolean;
  plan: PlanId | string | null;
  signOut: () => Promise<void>;
}

const outside: AuthContextValue = { session: null, ready: false, plan: null, signOut: async () => {} };

const AuthContext = createContext<AuthContextValue>(outside);

export function AuthProvider({ children }: { children: ReactNode }) {
  const [session, setSession] = useState<BackendSession | null>(null);
  const [ready, setReady] = useState(false);
  const [plan, setPlan] = useState<string | null>(null);

  useEffect(() => {
    let alive = true;
    void ensureDeepLinkListener();
    getSession().then(
      (stored) => {
        if (!alive) return;
        setSession(stored);
        setReady(true);
      },
      () => {
        if (!alive) return;
        setSession(null);
        setReady(true);
      },
    );
    const stop = onSessionChange((next) => {
      if (!alive) return;
      setSession(next);
      setReady(true);
    });
    return () => {
      alive = false;
      stop();
    };
  }, []);

  const userId = session?.user?.id ?? null;
  // The plan belongs to one user: read for each new user, forgotten when the user changes.
  useEffect(() => {
    if (!userId) return;
    let current = true;
    accountApi.getMe().then(
      (me) => {
        if (current) setPlan(typeof me?.plan === "string" ? me.plan : null);
      },
      () => undefined,
    );
    return () => {
      current = false;
      setPlan(null);
    };
  }, [userId]);

  const value = useMemo<AuthContextValue>(
    () => ({
      session,
      ready,
      plan,
      signOut: async () => {
        await backendSignOut();
      },
    }),
    [session, ready, plan],
  );
  return <AuthContext.Provider value={value}>{children}</AuthContext.Provider>;
}

export function useAuth(): AuthContextValue {
  return useContext(AuthContext);
}
