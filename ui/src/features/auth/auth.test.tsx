import { act, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ThemeProvider } from "../../components/theme";
import { handleAuthCallback, OAUTH_REDIRECT } from "../../lib/session";
import { AUTH_URL, authError, deferred, installEdges, resetEdges, type Edges } from "../../testing";
import { AuthScreens } from "./components/AuthScreens";

// The screens run on the real session code and backend client; the hosted backend answers from
// its fake on the network, and the system browser is window.open (a page outside the window).
let edges: Edges;
let windowOpen: ReturnType<typeof vi.fn>;
beforeEach(() => {
  edges = installEdges();
  windowOpen = vi.fn();
  vi.stubGlobal("open", windowOpen);
});
afterEach(async () => {
  await resetEdges();
  vi.unstubAllGlobals();
});

const sentTo = (path: string) => edges.network.sentTo(`${AUTH_URL}${path}`);
const bodyOf = (path: string, index = 0) => sentTo(path)[index].json() as Record<string, unknown>;

const renderScreens = () =>
  render(
    <ThemeProvider defaultTheme="system">
      <AuthScreens />
    </ThemeProvider>,
  );

describe("login screen", () => {
  it("signs in with the trimmed e-mail and the password as typed, busy while it runs", async () => {
    const user = userEvent.setup();
    edges.auth.addUser("ada@example.test", " secreto ");
    const release = edges.auth.hold("password");
    renderScreens();
    expect(screen.getByText("Tú hablas.")).toBeInTheDocument();
    expect(screen.getByText("Quorella escribe.")).toBeInTheDocument();
    await user.type(screen.getByLabelText("Correo"), "  ada@example.test ");
    await user.type(screen.getByLabelText("Contraseña"), " secreto ");
    await user.click(screen.getByRole("button", { name: "Entrar" }));
    const busy = screen.getByRole("button", { name: "Entrando…" });
    expect(busy).toBeDisabled();
    await user.click(busy);
    expect(sentTo("/token")).toHaveLength(1);
    expect(bodyOf("/token")).toMatchObject({ email: "ada@example.test", password: " secreto " });
    await act(async () => release());
    expect(await screen.findByRole("button", { name: "Entrar" })).toBeEnabled();
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it.each([
    ["Invalid login credentials", "Correo o contraseña incorrectos."],
    ["Email not confirmed", "Confirma tu correo desde el enlace que te enviamos y vuelve a intentarlo."],
    ["Failed to fetch", "No pudimos conectar con Quorella. Revisa tu conexión e intenta de nuevo."],
    ["Something odd", "Correo o contraseña incorrectos."],
  ])("shows %j as its Spanish text, cleared by typing", async (message, text) => {
    const user = userEvent.setup();
    if (message === "Failed to fetch") vi.spyOn(console, "error").mockImplementation(() => {});
    edges.auth.answerNext("password", () => (message === "Failed to fetch" ? Promise.reject(new TypeError(message)) : authError(400, message)));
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
    expect(sentTo("/signup")).toHaveLength(0);
  });

  it("signs up and shows the check-e-mail view with the trimmed address", async () => {
    const user = await openRegister();
    expect(screen.getByText("Mínimo 6 caracteres.")).toBeInTheDocument();
    await user.type(screen.getByLabelText("Nombre"), "  Ada Lovelace ");
    await user.type(screen.getByLabelText("Correo"), " ada@example.test ");
    await user.type(screen.getByLabelText("Contraseña"), " 123456");
    await user.click(screen.getByRole("button", { name: "Crear cuenta" }));
    expect(await screen.findByText("Revisa tu correo")).toBeInTheDocument();
    expect(bodyOf("/signup")).toMatchObject({ email: "ada@example.test", password: " 123456", data: { full_name: "Ada Lovelace" } });
    expect(sentTo("/signup")[0].url.searchParams.get("redirect_to")).toBe("http://localhost:3000/auth/callback");
    expect(screen.getByText("ada@example.test").tagName).toBe("STRONG");
    expect(screen.getByText(/Revisa tu carpeta de spam/)).toBeInTheDocument();
    expect(screen.queryByTestId("auth-media")).toBeNull();
    await user.click(screen.getByRole("button", { name: "Volver al inicio de sesión" }));
    expect(screen.getByText("Tú hablas.")).toBeInTheDocument();
  });

  it("maps an existing account and falls back for unknown failures", async () => {
    const user = await openRegister();
    edges.auth.addUser("ada@example.test");
    await user.type(screen.getByLabelText("Nombre"), "Ada");
    await user.type(screen.getByLabelText("Correo"), "ada@example.test");
    await user.type(screen.getByLabelText("Contraseña"), "123456");
    await user.click(screen.getByRole("button", { name: "Crear cuenta" }));
    expect(await screen.findByRole("alert")).toHaveTextContent("Ya existe una cuenta con este correo. Inicia sesión o recupera tu contraseña.");
    edges.auth.answerNext("signup", () => authError(500, "boom"));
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
    edges.auth.answerNext("recover", () => authError(429, "email rate limit exceeded", "over_email_send_rate_limit"));
    await user.type(screen.getByLabelText("Correo"), " ada@example.test ");
    await user.click(screen.getByRole("button", { name: "Enviar enlace" }));
    expect(await screen.findByRole("alert")).toHaveTextContent("Demasiados intentos. Espera un momento e intenta de nuevo.");
    await user.click(screen.getByRole("button", { name: "Enviar enlace" }));
    expect(await screen.findByText("Revisa tu correo")).toBeInTheDocument();
    expect(sentTo("/recover")).toHaveLength(2);
    expect(bodyOf("/recover", 1)).toMatchObject({ email: "ada@example.test" });
    expect(sentTo("/recover")[1].url.searchParams.get("redirect_to")).toBe("http://localhost:3000/auth/callback?next=/auth/update-password");
    expect(screen.getByText(/Si esa cuenta existe, te enviamos un enlace a/)).toHaveTextContent(
      "Si esa cuenta existe, te enviamos un enlace a ada@example.test para restablecer tu contraseña.",
    );
  });
});

describe("field checks in the page", () => {
  type Screen = "login" | "register" | "forgot";
  const submitOf: Record<Screen, string> = { login: "Entrar", register: "Crear cuenta", forgot: "Enviar enlace" };
  const routeOf: Record<Screen, string> = { login: "/token", register: "/signup", forgot: "/recover" };

  it.each<[string, Screen, Record<string, string>, string]>([
    ["login, nothing typed", "login", {}, "Escribe tu correo."],
    ["login, no password", "login", { Correo: "ada@example.test" }, "Escribe tu contraseña."],
    ["login, malformed e-mail", "login", { Correo: "ada@", Contraseña: "secreto1" }, "Revisa que el correo esté bien escrito."],
    ["register, no name", "register", { Correo: "ada@example.test", Contraseña: "123456" }, "Escribe tu nombre."],
    ["register, spaces for a name", "register", { Nombre: "   ", Correo: "ada@example.test", Contraseña: "123456" }, "Escribe tu nombre."],
    ["register, no e-mail", "register", { Nombre: "Ada", Contraseña: "123456" }, "Escribe tu correo."],
    ["register, e-mail without @", "register", { Nombre: "Ada", Correo: "ada.example.test", Contraseña: "123456" }, "Revisa que el correo esté bien escrito."],
    ["register, no password", "register", { Nombre: "Ada", Correo: "ada@example.test" }, "La contraseña debe tener al menos 6 caracteres."],
    ["forgot, nothing typed", "forgot", {}, "Escribe tu correo."],
    ["forgot, e-mail with a space inside", "forgot", { Correo: "ada @example.test" }, "Revisa que el correo esté bien escrito."],
  ])("%s: shows the Spanish text and sends nothing", async (_case, which, typed, text) => {
    const user = userEvent.setup();
    renderScreens();
    if (which === "register") await user.click(screen.getByRole("button", { name: "Regístrate" }));
    if (which === "forgot") await user.click(screen.getByRole("button", { name: "¿Olvidaste tu contraseña?" }));
    const form = screen.getByRole("button", { name: submitOf[which] }).closest("form")!;
    expect(form.noValidate).toBe(true);
    for (const [label, value] of Object.entries(typed)) await user.type(screen.getByLabelText(label), value);
    await user.click(screen.getByRole("button", { name: submitOf[which] }));
    expect(await screen.findByRole("alert")).toHaveTextContent(text);
    expect(sentTo(routeOf[which])).toHaveLength(0);
  });
});

describe("OAuth buttons", () => {
  const openedAddress = () => new URL(String(windowOpen.mock.calls[0][0]));

  it("opens the browser, waits, and goes idle on the callback result", async () => {
    const user = userEvent.setup();
    renderScreens();
    await user.click(screen.getByRole("button", { name: "Continuar con Google" }));
    expect(await screen.findByRole("button", { name: "Termina en Google..." })).toBeDisabled();
    expect(`${openedAddress().origin}${openedAddress().pathname}`).toBe(`${AUTH_URL}/authorize`);
    expect(openedAddress().searchParams.get("provider")).toBe("google");
    expect(openedAddress().searchParams.get("redirect_to")).toBe(OAUTH_REDIRECT);
    expect(screen.getByText(/Volvemos a esta ventana en cuanto lo apruebes./)).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Continuar con Apple" })).toBeEnabled();

    edges.auth.answerNext("pkce", () => authError(400, "invalid flow state, no valid flow state found", "flow_state_not_found"));
    await act(() => handleAuthCallback("quorella-desktop://auth/callback?code=c1"));
    expect(screen.getByRole("button", { name: "Continuar con Google" })).toBeEnabled();
    expect(screen.getByRole("alert")).toHaveTextContent("No pudimos completar el inicio de sesión. Intenta de nuevo.");
  });

  it("stops waiting on a callback with an error and an empty description", async () => {
    const user = userEvent.setup();
    renderScreens();
    await user.click(screen.getByRole("button", { name: "Continuar con Google" }));
    expect(await screen.findByRole("button", { name: "Termina en Google..." })).toBeDisabled();
    await act(() => handleAuthCallback("quorella-desktop://auth/callback?error=access_denied&error_description="));
    expect(screen.getByRole("button", { name: "Continuar con Google" })).toBeEnabled();
    expect(screen.getByRole("alert")).toHaveTextContent("No pudimos completar el inicio de sesión. Intenta de nuevo.");
    expect(sentTo("/token")).toHaveLength(0);
  });

  it("shows 'Abriendo el navegador...' while the window opens the browser, and its failure after", async () => {
    edges = installEdges({ insideWindow: true });
    const opening = deferred<never>();
    edges.shell.operation("open_url", () => opening.promise);
    const user = userEvent.setup();
    renderScreens();
    await user.click(screen.getByRole("button", { name: "Continuar con Apple" }));
    expect(await screen.findByRole("button", { name: "Abriendo el navegador..." })).toBeDisabled();
    await act(async () => opening.reject("No se pudo abrir el navegador."));
    expect(await screen.findByRole("button", { name: "Continuar con Apple" })).toBeEnabled();
    expect(screen.getByRole("alert")).toHaveTextContent("No pudimos abrir Apple. Intenta de nuevo.");
  });

  it("after Cancelar a later approval is still exchanged but not shown", async () => {
    const user = userEvent.setup();
    renderScreens();
    await user.click(screen.getByRole("button", { name: "Continuar con Google" }));
    await user.click(await screen.findByRole("button", { name: "Cancelar" }));
    expect(screen.getByRole("button", { name: "Continuar con Google" })).toBeEnabled();
    edges.auth.answerNext("pkce", () => authError(400, "boom"));
    await act(() => handleAuthCallback("quorella-desktop://auth/callback?code=late"));
    expect(sentTo("/token").map((request) => (request.json() as { auth_code?: string }).auth_code)).toEqual(["late"]);
    expect(screen.queryByRole("alert")).toBeNull();
  });
});
