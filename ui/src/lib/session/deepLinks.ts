// Sign-in through the system browser: the return address "quorella-desktop://auth/callback"
// comes back as a deep link, whose code is exchanged for a session here.
import { friendlyAuthError } from "../api/errors";
import { exchangeCode, startOAuthSignIn, type OAuthProvider } from "../backend";
import { deepLinkCurrent, onDeepLink, openUrl } from "../bridge";

export const OAUTH_REDIRECT = "quorella-desktop://auth/callback";
export const LINK_SCHEME = "quorella-desktop:";
export const CALLBACK_FAILED = "No pudimos completar el inicio de sesión. Intenta de nuevo.";

export const providerLabels: Record<OAuthProvider, string> = { apple: "Apple", google: "Google" };

export interface CallbackResult {
  error: string | null;
}
type CallbackListener = (result: CallbackResult) => void;

// One state per run.
let subscribed = false;
const handled = new Set<string>();
const listeners = new Set<CallbackListener>();

/** Forgets everything of this run (tests). */
export function resetDeepLinks(): void {
  subscribed = false;
  handled.clear();
  listeners.clear();
}

function notify(result: CallbackResult): void {
  for (const listener of [...listeners]) listener(result);
}

/** Registers a listener for callback results; returns the function that removes it. */
export function onAuthCallback(listener: CallbackListener): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}

/** Handles one deep link: each text once, only our scheme, any error parameter before the code. */
export async function handleAuthCallback(urlText: string): Promise<void> {
  if (handled.has(urlText)) return;
  handled.add(urlText);
  let url: URL;
  try {
    url = new URL(urlText);
  } catch {
    return;
  }
  if (url.protocol !== LINK_SCHEME) return;
  const params = url.searchParams;
  const description = params.get("error_description");
  const error = params.get("error");
  // Any error parameter ends the attempt, whatever its description says (even none at all).
  if (error !== null || (description !== null && description !== "")) {
    notify({ error: CALLBACK_FAILED });
    return;
  }
  const code = params.get("code");
  if (!code) return;
  try {
    const { error: exchangeError } = await exchangeCode(code);
    notify({ error: exchangeError ? friendlyAuthError(exchangeError, CALLBACK_FAILED) : null });
  } catch (thrown) {
    notify({ error: friendlyAuthError(thrown, CALLBACK_FAILED) });
  }
}

/** Installs the deep-link subscription once per run; a failed attempt is retried on the next call. */
export async function ensureDeepLinkListener(): Promise<void> {
  if (subscribed) return;
  subscribed = true;
  try {
    await onDeepLink((urls) => {
      for (const url of urls) void handleAuthCallback(url);
    });
  } catch {
    subscribed = false;
    return;
  }
  try {
    const start = await deepLinkCurrent();
    for (const url of start ?? []) void handleAuthCallback(url);
  } catch {
    /* the start-up links cannot be read: nothing to do */
  }
}

/** Starts an OAuth sign-in: the provider's page opens in the system browser. */
export async function startOAuth(provider: OAuthProvider): Promise<void> {
  await ensureDeepLinkListener();
  const { url, error } = await startOAuthSignIn(provider, OAUTH_REDIRECT);
  if (error) throw error;
  if (!url) throw new Error(`${providerLabels[provider]} no devolvió la URL de inicio de sesión`);
  await openUrl(url);
}
