// The hosted backend (auth and storage) through its official client. Its requests use the page's
// own fetch. Session and proof-key verifiers are kept in local storage under the client's keys.
import { createClient, type AuthChangeEvent, type Session, type SupabaseClient } from "@supabase/supabase-js";
import { appConfig } from "../config";
import { backendStorage } from "../storage";

export type BackendSession = Session;
export type OAuthProvider = "apple" | "google";

export const AUDIO_BUCKET = "audio-uploads";

export const backendClient: SupabaseClient = createClient(appConfig.supabaseUrl, appConfig.supabaseAnonKey, {
  auth: {
    persistSession: true,
    autoRefreshToken: true,
    detectSessionInUrl: false,
    flowType: "pkce",
    storage: backendStorage,
  },
});

export interface BackendResult {
  error: Error | null;
}

/** The current session (refreshed first when it is about to expire), or null. */
export async function getSession(): Promise<Session | null> {
  const { data, error } = await backendClient.auth.getSession();
  if (error) throw error;
  return data.session;
}

/** The access token of the current session, read anew on every call. */
export async function currentAccessToken(): Promise<string | null> {
  const { data } = await backendClient.auth.getSession();
  return data.session?.access_token ?? null;
}

/** Calls the listener with each new session (null after sign-out); returns the function that stops it. */
export function onSessionChange(listener: (session: Session | null, event: AuthChangeEvent) => void): () => void {
  const { data } = backendClient.auth.onAuthStateChange((event, session) => listener(session, event));
  return () => data.subscription.unsubscribe();
}

export async function signInWithPassword(email: string, password: string): Promise<BackendResult> {
  const { error } = await backendClient.auth.signInWithPassword({ email, password });
  return { error };
}

export async function signUp(input: {
  email: string;
  password: string;
  fullName: string;
  emailRedirectTo: string;
}): Promise<BackendResult & { session: Session | null }> {
  const { data, error } = await backendClient.auth.signUp({
    email: input.email,
    password: input.password,
    options: { emailRedirectTo: input.emailRedirectTo, data: { full_name: input.fullName } },
  });
  return { error, session: data?.session ?? null };
}

export async function sendPasswordReset(email: string, redirectTo: string): Promise<BackendResult> {
  const { error } = await backendClient.auth.resetPasswordForEmail(email, { redirectTo });
  return { error };
}

/** Starts an OAuth sign-in without navigating the page; gives the provider's sign-in address. */
export async function startOAuthSignIn(
  provider: OAuthProvider,
  redirectTo: string,
): Promise<BackendResult & { url: string | null }> {
  const { data, error } = await backendClient.auth.signInWithOAuth({
    provider,
    options: { redirectTo, skipBrowserRedirect: true },
  });
  return { error, url: data?.url ?? null };
}

/** Exchanges the code of a return address for a session (with the stored proof-key verifier). */
export async function exchangeCode(code: string): Promise<BackendResult> {
  const { error } = await backendClient.auth.exchangeCodeForSession(code);
  return { error };
}

export async function signOut(): Promise<BackendResult> {
  const { error } = await backendClient.auth.signOut();
  if (error) {
    // The server could not be reached: end the session on this computer anyway.
    await backendClient.auth.signOut({ scope: "local" }).catch(() => undefined);
  }
  return { error };
}

export async function currentUserId(): Promise<string | null> {
  const { data, error } = await backendClient.auth.getUser();
  if (error) return null;
  return data.user?.id ?? null;
}

export async function uploadAudio(path: string, audio: Blob, contentType: string): Promise<BackendResult> {
  const { error } = await backendClient.storage.from(AUDIO_BUCKET).upload(path, audio, { contentType, upsert: false });
  return { error };
}

export async function signedAudioUrl(path: string, seconds = 7200): Promise<BackendResult & { signedUrl: string | null }> {
  const { data, error } = await backendClient.storage.from(AUDIO_BUCKET).createSignedUrl(path, seconds);
  return { error, signedUrl: data?.signedUrl ?? null };
}

export async function removeAudio(path: string): Promise<void> {
  await backendClient.storage.from(AUDIO_BUCKET).remove([path]).catch(() => undefined);
}
