import type { OAuthProvider } from "../../../lib/backend";
import { providerLabels } from "../../../lib/session";
import { useOAuthSignIn } from "../hooks/useOAuthSignIn";
import { FormError, LinkButton, Spinner } from "./fields";

function AppleLogo() {
  return (
    <svg viewBox="0 0 24 24" className="h-[18px] w-[18px]" aria-hidden="true" fill="currentColor">
      <path d="M16.37 12.77c-.02-2.2 1.8-3.27 1.88-3.32-1.03-1.5-2.62-1.7-3.19-1.73-1.36-.14-2.65.8-3.34.8-.69 0-1.75-.78-2.88-.76-1.48.02-2.85.86-3.61 2.19-1.54 2.67-.39 6.62 1.11 8.79.73 1.06 1.6 2.25 2.75 2.21 1.1-.04 1.52-.71 2.86-.71 1.33 0 1.71.71 2.88.69 1.19-.02 1.94-1.08 2.66-2.15.84-1.23 1.19-2.42 1.21-2.48-.03-.01-2.31-.89-2.33-3.53zM14.17 6.3c.61-.74 1.02-1.76.91-2.78-.88.04-1.94.59-2.57 1.32-.56.65-1.06 1.7-.93 2.7.98.08 1.98-.5 2.59-1.24z" />
    </svg>
  );
}

function GoogleLogo() {
  return (
    <svg viewBox="0 0 24 24" className="h-[18px] w-[18px]" aria-hidden="true">
      <path fill="#4285F4" d="M22.56 12.25c0-.78-.07-1.53-.2-2.25H12v4.26h5.92a5.06 5.06 0 0 1-2.2 3.32v2.77h3.57c2.08-1.92 3.27-4.74 3.27-8.1z" />
      <path fill="#34A853" d="M12 23c2.97 0 5.46-.98 7.28-2.66l-3.57-2.77c-.98.66-2.23 1.06-3.71 1.06-2.86 0-5.29-1.93-6.16-4.53H2.18v2.84A11 11 0 0 0 12 23z" />
      <path fill="#FBBC05" d="M5.84 14.1A6.6 6.6 0 0 1 5.5 12c0-.73.13-1.44.34-2.1V7.06H2.18A11 11 0 0 0 1 12c0 1.78.43 3.46 1.18 4.94l3.66-2.84z" />
      <path fill="#EA4335" d="M12 5.38c1.62 0 3.06.56 4.21 1.64l3.15-3.15C17.45 2.09 14.97 1 12 1A11 11 0 0 0 2.18 7.06l3.66 2.84C6.71 7.31 9.14 5.38 12 5.38z" />
    </svg>
  );
}

/** One "Continuar con …" / "Registrarme con …" button with its opening and waiting states. */
export function OAuthButton({ provider, label }: { provider: OAuthProvider; label: string }) {
  const { status, error, start, cancel } = useOAuthSignIn(provider);
  const name = providerLabels[provider];
  const text = status === "opening" ? "Abriendo el navegador..." : status === "waiting" ? `Termina en ${name}...` : label;
  return (
    <div className="space-y-2">
      <button
        type="button"
        onClick={() => void start()}
        disabled={status !== "idle"}
        aria-busy={status !== "idle"}
        className="flex w-full items-center justify-center gap-2.5 rounded-xl border border-slate-300 bg-white px-4 py-2 text-[15px] font-medium text-slate-800 transition hover:bg-slate-50 disabled:cursor-not-allowed disabled:opacity-80 dark:border-slate-700 dark:bg-slate-900 dark:text-slate-100 dark:hover:bg-slate-800"
      >
        {status === "idle" ? provider === "apple" ? <AppleLogo /> : <GoogleLogo /> : <Spinner />}
        <span>{text}</span>
      </button>
      {status === "waiting" ? (
        <p className="text-center text-xs text-slate-500 dark:text-slate-400">
          Volvemos a esta ventana en cuanto lo apruebes.{" "}
          <LinkButton onClick={cancel}>Cancelar</LinkButton>
        </p>
      ) : null}
      <FormError message={error} />
    </div>
  );
}
