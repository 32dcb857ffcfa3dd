// State of one OAuth button: idle → opening → waiting → idle (on a callback result or "Cancelar").
import { useCallback, useEffect, useRef, useState } from "react";
import { friendlyAuthError } from "../../../lib/api/errors";
import type { OAuthProvider } from "../../../lib/backend";
import { onAuthCallback, providerLabels, startOAuth } from "../../../lib/session/deepLinks";

export type OAuthStatus = "idle" | "opening" | "waiting";

export function useOAuthSignIn(provider: OAuthProvider) {
  const [status, setStatus] = useState<OAuthStatus>("idle");
  const [error, setError] = useState<string | null>(null);
  const statusRef = useRef<OAuthStatus>("idle");
  const attempt = useRef(0);

  const currentStatus = (): OAuthStatus => statusRef.current;
  const move = useCallback((next: OAuthStatus) => {
    statusRef.current = next;
    setStatus(next);
  }, []);

  useEffect(
    () =>
      onAuthCallback((result) => {
        if (statusRef.current === "idle") return;
        attempt.current += 1;
        move("idle");
        setError(result.error);
      }),
    [move],
  );

  const start = useCallback(async () => {
    if (statusRef.current !== "idle") return;
    setError(null);
    move("opening");
    const mine = (attempt.current += 1);
    try {
      await startOAuth(provider);
      if (attempt.current === mine && currentStatus() === "opening") move("waiting");
    } catch (thrown) {
      if (attempt.current !== mine || currentStatus() !== "opening") return;
      move("idle");
      setError(friendlyAuthError(thrown, `No pudimos abrir ${providerLabels[provider]}. Intenta de nuevo.`));
    }
  }, [provider, move]);

  const cancel = useCallback(() => {
    if (statusRef.current !== "waiting") return;
    attempt.current += 1;
    move("idle");
  }, [move]);

  return { status, error, start, cancel };
}
