import { useCallback, useState } from "react";
import { friendlyAuthError } from "../../../lib/api/errors";
import { signInWithPassword } from "../../../lib/backend";
import { AuthLayout } from "./AuthLayout";
import { Heading, PRODUCT_NAME, Separator, SwitchLine, TermsLine } from "./common";
import { EmailField, FormError, LinkButton, PasswordField, SubmitButton } from "./fields";
import { OAuthButton } from "./OAuthButton";
import { useSubmit } from "../hooks/useSubmit";
import { checkFields } from "../validation/fields";

const LOGIN_FAILED = "Correo o contraseña incorrectos.";

export function LoginScreen({ onRegister, onForgotPassword }: { onRegister: () => void; onForgotPassword: () => void }) {
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const run = useCallback(async () => {
    const invalid = checkFields([
      { kind: "email", value: email },
      { kind: "password", value: password },
    ]);
    if (invalid) return invalid;
    try {
      const { error } = await signInWithPassword(email.trim(), password);
      return error ? friendlyAuthError(error, LOGIN_FAILED) : null;
    } catch (thrown) {
      return friendlyAuthError(thrown, LOGIN_FAILED);
    }
  }, [email, password]);
  const { busy, error, edit, onSubmit } = useSubmit(run);

  return (
    <AuthLayout media>
      <Heading lines={["Tú hablas.", `${PRODUCT_NAME} escribe.`]} lead="Entra y convierte el audio de tu reunión en un acta lista para enviar." />
      <form onSubmit={onSubmit} className="space-y-3.5" noValidate>
        <EmailField id="login-email" value={email} onChange={edit(setEmail)} />
        <PasswordField
          id="login-password"
          label="Contraseña"
          autoComplete="current-password"
          placeholder="Tu contraseña"
          required
          value={password}
          onChange={edit(setPassword)}
          labelLink={
            <LinkButton onClick={onForgotPassword} className="text-xs">
              ¿Olvidaste tu contraseña?
            </LinkButton>
          }
        />
        <FormError message={error} />
        <SubmitButton busy={busy} label="Entrar" busyLabel="Entrando…" />
      </form>
      <Separator />
      <div className="space-y-3">
        <OAuthButton provider="apple" label="Continuar con Apple" />
        <OAuthButton provider="google" label="Continuar con Google" />
      </div>
      <TermsLine opening="Al iniciar sesión, aceptas nuestros" />
      <SwitchLine question="¿No tienes cuenta?" action="Regístrate" onAction={onRegister} />
    </AuthLayout>
  );
}
