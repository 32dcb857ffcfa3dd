import { act, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ThemeProvider } from "../../components/theme";
import { createFakeBackend } from "../../testing/fakeBackend";
import { handleAuthCallback, resetDeepLinks } from "../../lib/session";
import { AuthScreens } from "./components/AuthScreens";

const backend = vi.hoisted(() => ({ current: null as unknown as ReturnType<typeof createFakeBackend> }));
vi.mock("../../lib/backend", () => {
  const forward =
    (name: string) =>
    (...args: unknown[]) =>
      (backend.current as unknown as Record<string, (...a: unknown[]) => unknown>)[name](...args);
  return Object.fromEntries(
    ["getSession", "currentAccessToken", "onSessionChange", "signInWithPassword", "signUp", "sendPasswordReset", "startOAuthSignIn", "exchangeCode", "signOut"].map(
      (name) => [name, forward(name)],
    ),
  );
});

let windowOpen: ReturnType<typeof vi.fn>;
beforeEach(() => {
  backend.current = createFakeBackend();
  resetDeepLinks();
  windowOpen = vi.fn();
  vi.stubGlobal("open", windowOpen);
});
afterEach(() => {
  vi.unstubAllGlobals();
  resetDeepLinks();
});

function deferred<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

const renderScreens = () =>
  render(
    <ThemeProvider defaultTheme="system">
      <AuthScreens />
    </ThemeProvider>,
  );

describe("login screen", () => {
  it("signs in with the trimmed e-mail and the password as typed, busy while it runs", async () => {
    const user = userEvent.setup();
    const answer = deferred<{ error: Error | null }>();
    backend.current.signInWithPassword.mockReturnValue(answer.promise);
    renderScreens();
    expect(screen.getByText("Tú hablas.")).toBeInTheDocument();
    expect(screen.getByText("Quorella escribe.")).toBeInTheDocument();
    await user.type(screen.getByLabelText("Correo"), "  ada@example.test ");
    await user.type(screen.getByLabelText("Contraseña"), " secreto ");
    await user.click(screen.getByRole("button", { name: "Entrar" }));
    const busy = screen.getByRole("button", { name: "Entrando…" });
    expect(busy).toBeDisabled();
    await user.click(busy);
    expect(backend.current.signInWithPassword).toHaveBeenCalledTimes(1);
    expect(backend.current.signInWithPassword).toHaveBeenCalledWith("ada@example.test", " secreto ");
    await act(async () => answer.resolve({ error: null }));
    expect(screen.getByRole("button", { name: "Entrar" })).toBeEnabled();
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it.each([
    ["Invalid login credentials", "Correo o contraseña incorrectos."],
    ["Email not confirmed", "Confirma tu correo desde el enlace que te enviamos y vuelve a intentarlo."],
    ["Failed to fetch", "No pudimos conectar con Quorella. Revisa tu conexión e intenta de nuevo."],
    ["Something odd", "Correo o contraseña incorrectos."],
  ])("shows %j as its Spanish text, cleared by typing", async (message, text) => {
    const user = userEvent.setup();
    backend.current.signInWithPassword.mockResolvedValue({ error: new Error(message) });
    renderScreens();
    await user.type(screen.getByLabelText("Correo"), "ada@example.test");
    await user.type(screen.getByLabelText("Contraseña"), "x");
    await user.click(screen.getByRole("button", { name: "Entrar" }));
    expect(await screen.findByRole("alert")).toHaveTextContent(text);
    await user.type(screen.getByLabelText("Contraseña"), "y");
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("opens the terms and privacy pages of the web site", async () => {
    const user = userEvent.setup();
    renderScreens();
    await user.click(screen.getByRole("button", { name: "Términos" }));
    await user.click(screen.getByRole("button", { name: "Política de Privacidad" }));
    expect(windowOpen.mock.calls.map((call) => call[0])).toEqual(["http://localhost:3000/terminos", "http://localhost:3000/privacidad"]);
  });
});

describe("password field", () => {
  it("shows and hides the password and tells about caps lock while focused", async () => {
    const user = userEvent.setup();
    renderScreens();
    const field = screen.getByLabelText("Contraseña");
    expect(field).toHaveAttribute("type", "password");
    await user.click(screen.getByRole("button", { name: "Mostrar contraseña" }));
    expect(field).toHaveAttribute("type", "text");
    await user.click(screen.getByRole("button", { name: "Ocultar contraseña" }));
    expect(field).toHaveAttribute("type", "password");

    await user.click(field);
    await user.keyboard("{CapsLock}");
    expect(screen.getByRole("status")).toHaveTextContent("El bloqueo de mayúsculas está activado.");
    await user.click(screen.getByLabelText("Correo"));
    expect(screen.queryByText("El bloqueo de mayúsculas está activado.")).toBeNull();
  });
});

describe("register screen", () => {
  async function openRegister() {
    const user = userEvent.setup();
    renderScreens();
    await user.click(screen.getByRole("button", { name: "Regístrate" }));
    return user;
  }

  it("refuses a 5-character password locally", async () => {
    const user = await openRegister();
    await user.type(screen.getByLabelText("Nombre"), "Ada");
    await user.type(screen.getByLabelText("Correo"), "ada@example.test");
    await user.type(screen.getByLabelText("Contraseña"), "12345");
    await user.click(screen.getByRole("button", { name: "Crear cuenta" }));
    expect(screen.getByRole("alert")).toHaveTextContent("La contraseña debe tener al menos 6 caracteres.");
    expect(backend.current.signUp).not.toHaveBeenCalled();
  });

  it("signs up and shows the check-e-mail view with the trimmed address", async () => {
    const user = await openRegister();
    expect(screen.getByText("Mínimo 6 caracteres.")).toBeInTheDocument();
    await user.type(screen.getByLabelText("Nombre"), "  Ada Lovelace ");
    await user.type(screen.getByLabelText("Correo"), " ada@example.test ");
    await user.type(screen.getByLabelText("Contraseña"), " 123456");
    await user.click(screen.getByRole("button", { name: "Crear cuenta" }));
    expect(backend.current.signUp).toHaveBeenCalledWith({
      email: "ada@example.test",
      password: " 123456",
      fullName: "Ada Lovelace",
      emailRedirectTo: "http://localhost:3000/auth/callback",
    });
    expect(await screen.findByText("Revisa tu correo")).toBeInTheDocument();
    expect(screen.getByText("ada@example.test").tagName).toBe("STRONG");
    expect(screen.getByText(/Revisa tu carpeta de spam/)).toBeInTheDocument();
    expect(screen.queryByTestId("auth-media")).toBeNull();
    await user.click(screen.getByRole("button", { name: "Volver al inicio de sesión" }));
    expect(screen.getByText("Tú hablas.")).toBeInTheDocument();
  });

  it("maps an existing account and falls back for unknown failures", async () => {
    const user = await openRegister();
    backend.current.signUp.mockResolvedValueOnce({ error: new Error("User already registered"), session: null });
    backend.current.signUp.mockResolvedValueOnce({ error: new Error("boom"), session: null });
    await user.type(screen.getByLabelText("Nombre"), "Ada");
    await user.type(screen.getByLabelText("Correo"), "ada@example.test");
    await user.type(screen.getByLabelText("Contraseña"), "123456");
    await user.click(screen.getByRole("button", { name: "Crear cuenta" }));
    expect(await screen.findByRole("alert")).toHaveTextContent("Ya existe una cuenta con este correo. Inicia sesión o recupera tu contraseña.");
    await user.click(screen.getByRole("button", { name: "Crear cuenta" }));
    await waitFor(() => expect(screen.getByRole("alert")).toHaveTextContent("No se pudo crear la cuenta. Vuelve a intentarlo en un momento."));
  });
});

describe("forgot-password screen", () => {
  it("sends the reset link to the trimmed address and shows the check-e-mail view", async () => {
    const user = userEvent.setup();
    renderScreens();
    await user.click(screen.getByRole("button", { name: "¿Olvidaste tu contraseña?" }));
    expect(screen.getByText("Recuperar contraseña")).toBeInTheDocument();
    expect(screen.queryByTestId("auth-media")).toBeNull();
    backend.current.sendPasswordReset.mockResolvedValueOnce({ error: new Error("email rate limit exceeded") });
    await user.type(screen.getByLabelText("Correo"), " ada@example.test ");
    await user.click(screen.getByRole("button", { name: "Enviar enlace" }));
    expect(await screen.findByRole("alert")).toHaveTextContent("Demasiados intentos. Espera un momento e intenta de nuevo.");
    await user.click(screen.getByRole("button", { name: "Enviar enlace" }));
    expect(await screen.findByText("Revisa tu correo")).toBeInTheDocument();
    expect(backend.current.sendPasswordReset).toHaveBeenLastCalledWith("ada@example.test", "http://localhost:3000/auth/callback?next=/auth/update-password");
    expect(screen.getByText(/Si esa cuenta existe, te enviamos un enlace a/)).toHaveTextContent(
      "Si esa cuenta existe, te enviamos un enlace a ada@example.test para restablecer tu contraseña.",
    );
  });
});

describe("OAuth buttons", () => {
  it("opens the browser, waits, and goes idle on the callback result", async () => {
    const user = userEvent.setup();
    const opened = deferred<void>();
    windowOpen.mockImplementation(() => opened.resolve());
    renderScreens();
    await user.click(screen.getByRole("button", { name: "Continuar con Google" }));
    expect(await screen.findByRole("button", { name: "Termina en Google..." })).toBeDisabled();
    expect(backend.current.startOAuthSignIn).toHaveBeenCalledWith("google", "quorella-desktop://auth/callback");
    expect(windowOpen.mock.calls[0][0]).toBe("http://127.0.0.1:54321/auth/v1/authorize?provider=google");
    expect(screen.getByText(/Volvemos a esta ventana en cuanto lo apruebes./)).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Continuar con Apple" })).toBeEnabled();

    backend.current.exchangeCode.mockResolvedValueOnce({ error: new Error("invalid flow state, no valid flow state found") });
    await act(() => handleAuthCallback("quorella-desktop://auth/callback?code=c1"));
    expect(screen.getByRole("button", { name: "Continuar con Google" })).toBeEnabled();
    expect(screen.getByRole("alert")).toHaveTextContent("No pudimos completar el inicio de sesión. Intenta de nuevo.");
  });

  it("shows 'Abriendo el navegador...' while opening and the provider's failure after", async () => {
    const user = userEvent.setup();
    const started = deferred<{ error: Error | null; url: string | null }>();
    backend.current.startOAuthSignIn.mockReturnValueOnce(started.promise);
    renderScreens();
    await user.click(screen.getByRole("button", { name: "Continuar con Apple" }));
    expect(await screen.findByRole("button", { name: "Abriendo el navegador..." })).toBeDisabled();
    await act(async () => started.resolve({ error: null, url: null }));
    expect(screen.getByRole("button", { name: "Continuar con Apple" })).toBeEnabled();
    expect(screen.getByRole("alert")).toHaveTextContent("No pudimos abrir Apple. Intenta de nuevo.");
  });

  it("after Cancelar a later approval is still exchanged but not shown", async () => {
    const user = userEvent.setup();
    renderScreens();
    await user.click(screen.getByRole("button", { name: "Continuar con Google" }));
    await user.click(await screen.findByRole("button", { name: "Cancelar" }));
    expect(screen.getByRole("button", { name: "Continuar con Google" })).toBeEnabled();
    backend.current.exchangeCode.mockResolvedValueOnce({ error: new Error("boom") });
    await act(() => handleAuthCallback("quorella-desktop://auth/callback?code=late"));
    expect(backend.current.exchangeCode).toHaveBeenCalledWith("late");
    expect(screen.queryByRole("alert")).toBeNull();
  });
});
