import { useCallback, useState } from "react";
import { friendlyAuthError } from "../../../lib/api/errors";
import { signUp } from "../../../lib/backend";
import { appConfig } from "../../../lib/config";
import { AuthLayout } from "./AuthLayout";
import { CheckEmailNotice } from "./CheckEmailNotice";
import { Heading, Separator, SwitchLine, TermsLine } from "./common";
import { EmailField, FormError, PasswordField, SubmitButton, TextField } from "./fields";
import { OAuthButton } from "./OAuthButton";
import { useSubmit } from "../hooks/useSubmit";
import { checkFields, MIN_PASSWORD_LENGTH } from "../validation/fields";

const SIGNUP_FAILED = "No se pudo crear la cuenta. Vuelve a intentarlo en un momento.";

export function RegisterScreen({ onLogin }: { onLogin: () => void }) {
  const [name, setName] = useState("");
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [sentTo, setSentTo] = useState<string | null>(null);

  const run = useCallback(async () => {
    const invalid = checkFields([
      { kind: "name", value: name },
      { kind: "email", value: email },
      { kind: "new-password", value: password },
    ]);
    if (invalid) return invalid;
    const address = email.trim();
    try {
      const { error, session } = await signUp({
        email: address,
        password,
        fullName: name.trim(),
        emailRedirectTo: `${appConfig.apiBaseUrl}/auth/callback`,
      });
      if (error) return friendlyAuthError(error, SIGNUP_FAILED);
      if (!session) setSentTo(address);
      return null;
    } catch (thrown) {
      return friendlyAuthError(thrown, SIGNUP_FAILED);
    }
  }, [name, email, password]);
  const { busy, error, edit, onSubmit } = useSubmit(run);

  if (sentTo !== null) {
    return (
      <AuthLayout media={false}>
      <CheckEmailNotice
        onBack={onLogin}
        message={
          <>
            Te enviamos un enlace de confirmación a <strong>{sentTo}</strong>. Haz clic en él para activar tu cuenta y vuelve
            aquí a iniciar sesión.
          </>
        }
      />
      </AuthLayout>
    );
  }

  return (
    <AuthLayout media>
      <Heading lines={["Habla una vez.", "Ten tu acta."]} lead="Crea tu cuenta y genera tu primera acta en lo que dura un café." />
      <form onSubmit={onSubmit} className="space-y-3.5" noValidate>
        <TextField id="register-name" label="Nombre" type="text" autoComplete="name" placeholder="Tu nombre" required value={name} onChange={edit(setName)} />
        <EmailField id="register-email" value={email} onChange={edit(setEmail)} />
        <PasswordField
          id="register-password"
          label="Contraseña"
          autoComplete="new-password"
          placeholder="Crea tu contraseña"
          required
          minLength={MIN_PASSWORD_LENGTH}
          hint={`Mínimo ${MIN_PASSWORD_LENGTH} caracteres.`}
          value={password}
          onChange={edit(setPassword)}
        />
        <FormError message={error} />
        <SubmitButton busy={busy} label="Crear cuenta" busyLabel="Creando cuenta…" />
      </form>
      <Separator />
      <div className="space-y-3">
        <OAuthButton provider="apple" label="Registrarme con Apple" />
        <OAuthButton provider="google" label="Registrarme con Google" />
      </div>
      <TermsLine opening="Al crear tu cuenta, aceptas nuestros" />
      <SwitchLine question="¿Ya tienes cuenta?" action="Inicia sesión" onAction={onLogin} />
    </AuthLayout>
  );
}
