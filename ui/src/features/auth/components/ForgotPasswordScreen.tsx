import { useCallback, useState } from "react";
import { friendlyAuthError } from "../../../lib/api/errors";
import { sendPasswordReset } from "../../../lib/backend";
import { appConfig } from "../../../lib/config";
import { AuthLayout } from "./AuthLayout";
import { CheckEmailNotice } from "./CheckEmailNotice";
import { Heading } from "./common";
import { EmailField, FormError, LinkButton, SubmitButton } from "./fields";
import { useSubmit } from "../hooks/useSubmit";
import { checkFields } from "../validation/fields";

const RESET_FAILED = "No se pudo enviar el correo. Intenta de nuevo.";

export function ForgotPasswordScreen({ onLogin }: { onLogin: () => void }) {
  const [email, setEmail] = useState("");
  const [sentTo, setSentTo] = useState<string | null>(null);
  const run = useCallback(async () => {
    const invalid = checkFields([{ kind: "email", value: email }]);
    if (invalid) return invalid;
    const address = email.trim();
    try {
      const { error } = await sendPasswordReset(address, `${appConfig.apiBaseUrl}/auth/callback?next=/auth/update-password`);
      if (error) return friendlyAuthError(error, RESET_FAILED);
      setSentTo(address);
      return null;
    } catch (thrown) {
      return friendlyAuthError(thrown, RESET_FAILED);
    }
  }, [email]);
  const { busy, error, edit, onSubmit } = useSubmit(run);

  if (sentTo !== null) {
    return (
      <AuthLayout media={false}>
      <CheckEmailNotice
        onBack={onLogin}
        message={
          <>
            Si esa cuenta existe, te enviamos un enlace a{" "}
            <span className="font-semibold text-brand-fill dark:text-brand-light">{sentTo}</span> para restablecer tu contraseña.
          </>
        }
      />
      </AuthLayout>
    );
  }

  return (
    <AuthLayout media={false}>
      <Heading lines={["Recuperar contraseña"]} lead="Ingresa tu correo y te enviaremos un enlace para restablecer tu contraseña." />
      <form onSubmit={onSubmit} className="space-y-3.5" noValidate>
        <EmailField id="forgot-password-email" value={email} onChange={edit(setEmail)} />
        <FormError message={error} />
        <SubmitButton busy={busy} label="Enviar enlace" busyLabel="Enviando…" />
      </form>
      <p className="mt-6 text-center text-sm">
        <LinkButton onClick={onLogin}>Volver al inicio de sesión</LinkButton>
      </p>
    </AuthLayout>
  );
}
