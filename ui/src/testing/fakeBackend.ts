// A scripted stand-in for services/backend: each operation is a vi.fn, and session changes are
// pushed with emitSession, as the backend client would after a sign-in or sign-out.
import { vi } from "vitest";
import type { Session } from "@supabase/supabase-js";

type Listener = (session: Session | null) => void;

export function createFakeBackend() {
  const listeners = new Set<Listener>();
  const fake = {
    listeners,
    getSession: vi.fn(async (): Promise<Session | null> => null),
    currentAccessToken: vi.fn(async (): Promise<string | null> => null),
    onSessionChange: vi.fn((listener: Listener) => {
      listeners.add(listener);
      return () => listeners.delete(listener);
    }),
    signInWithPassword: vi.fn(async (_email: string, _password: string) => ({ error: null as Error | null })),
    signUp: vi.fn(async (_input: { email: string; password: string; fullName: string; emailRedirectTo: string }) => ({
      error: null as Error | null,
      session: null as Session | null,
    })),
    sendPasswordReset: vi.fn(async (_email: string, _redirectTo: string) => ({ error: null as Error | null })),
    startOAuthSignIn: vi.fn(async (_provider: string, _redirectTo: string) => ({
      error: null as Error | null,
      url: "http://127.0.0.1:54321/auth/v1/authorize?provider=google" as string | null,
    })),
    exchangeCode: vi.fn(async (_code: string) => ({ error: null as Error | null })),
    signOut: vi.fn(async () => {
      for (const listener of [...listeners]) listener(null);
      return { error: null };
    }),
    emitSession(session: Session | null) {
      for (const listener of [...listeners]) listener(session);
    },
  };
  return fake;
}

export function fakeSession(email: string | undefined, id = "user-1"): Session {
  return {
    access_token: `token-${id}`,
    refresh_token: "r",
    expires_in: 3600,
    expires_at: Math.floor(Date.now() / 1000) + 3600,
    token_type: "bearer",
    user: { id, email, app_metadata: {}, user_metadata: {}, aud: "authenticated", created_at: "2026-01-01T00:00:00Z" },
  } as Session;
}
