// The hosted backend (auth and storage) through its official client packages. Its requests use the
// page's own fetch. Session and proof-key verifiers are kept in local storage under the client's keys.
// Only the sign-in client is part of the start-up script; the storage client is loaded the first
// time a recording is uploaded, linked or removed.
import { AuthClient, type AuthChangeEvent, type Session } from "@supabase/auth-js";
import type { StorageClient } from "@supabase/storage-js";
import { appConfig } from "../config";
import { backendStorage } from "../storage";

export type BackendSession = Session;
export type OAuthProvider = "apple" | "google";

export const AUDIO_BUCKET = "audio-uploads";

const projectUrl = new URL(appConfig.supabaseUrl.endsWith("/") ? appConfig.supabaseUrl : `${appConfig.supabaseUrl}/`);
const publicKey = appConfig.supabaseAnonKey;

/** Where the session is kept: the key the backend's full client uses, so a stored session carries over. */
const SESSION_STORAGE_KEY = `sb-${projectUrl.hostname.split(".")[0]}-auth-token`;

const backendAuth = new AuthClient({
  url: new URL("auth/v1", projectUrl).href,
  headers: { Authorization: `Bearer ${publicKey}`, apikey: publicKey },
  storageKey: SESSION_STORAGE_KEY,
  persistSession: true,
  autoRefreshToken: true,
  detectSessionInUrl: false,
  flowType: "pkce",
  storage: backendStorage,
});

/** The page's fetch with the public key and the current session's token (the public key without a session). */
async function fetchAsUser(input: RequestInfo | URL, init?: RequestInit): Promise<Response> {
  const { data } = await backendAuth.getSession();
  const headers = new Headers(init?.headers);
  if (!headers.has("apikey")) headers.set("apikey", publicKey);
  if (!headers.has("Authorization")) headers.set("Authorization", `Bearer ${data.session?.access_token ?? publicKey}`);
  return fetch(input, { ...init, headers });
}

type BucketApi = ReturnType<StorageClient["from"]>;

let audioBucket: Promise<BucketApi> | null = null;

/** The recordings' bucket; the storage client is loaded on the first call (again after a failed load). */
function recordingsBucket(): Promise<BucketApi> {
  audioBucket ??= import("@supabase/storage-js").then(
    ({ StorageClient }) => new StorageClient(new URL("storage/v1", projectUrl).href, {}, fetchAsUser).from(AUDIO_BUCKET),
    (error: unknown) => {
      audioBucket = null;
      throw error;
    },
  );
  return audioBucket;
}

/** Loads the storage client ahead of its first use (a failed load is tried again on that use). */
export async function loadStorageClient(): Promise<void> {
  await recordingsBucket().catch(() => undefined);
}

const asError = (error: unknown) => (error instanceof Error ? error : new Error(String(error)));

export interface BackendResult {
  error: Error | null;
}

/** The current session (refreshed first when it is about to expire), or null. */
export async function getSession(): Promise<Session | null> {
  const { data, error } = await backendAuth.getSession();
  if (error) throw error;
  return data.session;
}

/** The access token of the current session, read anew on every call. */
export async function currentAccessToken(): Promise<string | null> {
  const { data } = await backendAuth.getSession();
  return data.session?.access_token ?? null;
}

/** Calls the listener with each new session (null after sign-out); returns the function that stops it. */
export function onSessionChange(listener: (session: Session | null, event: AuthChangeEvent) => void): () => void {
  const { data } = backendAuth.onAuthStateChange((event, session) => listener(session, event));
  return () => data.subscription.unsubscribe();
}

export async function signInWithPassword(email: string, password: string): Promise<BackendResult> {
  const { error } = await backendAuth.signInWithPassword({ email, password });
  return { error };
}

export async function signUp(input: {
  email: string;
  password: string;
  fullName: string;
  emailRedirectTo: string;
}): Promise<BackendResult & { session: Session | null }> {
  const { data, error } = await backendAuth.signUp({
    email: input.email,
    password: input.password,
    options: { emailRedirectTo: input.emailRedirectTo, data: { full_name: input.fullName } },
  });
  return { error, session: data?.session ?? null };
}

export async function sendPasswordReset(email: string, redirectTo: string): Promise<BackendResult> {
  const { error } = await backendAuth.resetPasswordForEmail(email, { redirectTo });
  return { error };
}

/** Starts an OAuth sign-in without navigating the page; gives the provider's sign-in address. */
export async function startOAuthSignIn(
  provider: OAuthProvider,
  redirectTo: string,
): Promise<BackendResult & { url: string | null }> {
  const { data, error } = await backendAuth.signInWithOAuth({
    provider,
    options: { redirectTo, skipBrowserRedirect: true },
  });
  return { error, url: data?.url ?? null };
}

/** Exchanges the code of a return address for a session (with the stored proof-key verifier). */
export async function exchangeCode(code: string): Promise<BackendResult> {
  const { error } = await backendAuth.exchangeCodeForSession(code);
  return { error };
}

export async function signOut(): Promise<BackendResult> {
  const { error } = await backendAuth.signOut();
  if (error) {
    // The server could not be reached: end the session on this computer anyway.
    await backendAuth.signOut({ scope: "local" }).catch(() => undefined);
  }
  return { error };
}

export async function currentUserId(): Promise<string | null> {
  const { data, error } = await backendAuth.getUser();
  if (error) return null;
  return data.user?.id ?? null;
}

export async function uploadAudio(path: string, audio: Blob, contentType: string): Promise<BackendResult> {
  try {
    const { error } = await (await recordingsBucket()).upload(path, audio, { contentType, upsert: false });
    return { error };
  } catch (error) {
    return { error: asError(error) };
  }
}

export async function signedAudioUrl(path: string, seconds = 7200): Promise<BackendResult & { signedUrl: string | null }> {
  try {
    const { data, error } = await (await recordingsBucket()).createSignedUrl(path, seconds);
    return { error, signedUrl: data?.signedUrl ?? null };
  } catch (error) {
    return { error: asError(error), signedUrl: null };
  }
}

export async function removeAudio(path: string): Promise<void> {
  await recordingsBucket()
    .then((bucket) => bucket.remove([path]))
    .catch(() => undefined);
}
