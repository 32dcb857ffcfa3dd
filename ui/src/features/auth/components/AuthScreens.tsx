import { useState } from "react";
import { ForgotPasswordScreen } from "./ForgotPasswordScreen";
import { LoginScreen } from "./LoginScreen";
import { RegisterScreen } from "./RegisterScreen";

export type AuthScreen = "login" | "register" | "forgot-password";

/** The sign-in screens; leaving one discards its fields and its check-e-mail state. */
export function AuthScreens() {
  const [screen, setScreen] = useState<AuthScreen>("login");
  const toLogin = () => setScreen("login");
  if (screen === "register") return <RegisterScreen key="register" onLogin={toLogin} />;
  if (screen === "forgot-password") return <ForgotPasswordScreen key="forgot" onLogin={toLogin} />;
  return <LoginScreen key="login" onRegister={() => setScreen("register")} onForgotPassword={() => setScreen("forgot-password")} />;
}
