import { act, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { MinutesHistory, type Acta } from "../../features/history";
import { fetchTransport, setAccessTokenSource, setTransport } from "../../lib/api";
import { AuthProvider, resetDeepLinks } from "../../lib/session";
import { UpdateState } from "../../features/updater";
import { TRIM_SILENCE_KEY } from "../../lib/preferences";
import { createFakeBackend, fakeSession } from "../../testing/fakeBackend";
import { ThemeProvider } from "../../components/theme";
import { AppFrame, type FrameServices } from "./AppFrame";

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

// The network boundary: the web API, and the bridge's routes of the window.
type Route = (body: unknown) => Response | Promise<Response>;
let routes: Record<string, Route>;
let requests: string[];
const json = (value: unknown, status = 200) => new Response(JSON.stringify(value), { status, headers: { "content-type": "application/json" } });

beforeEach(() => {
  backend.current = createFakeBackend();
  resetDeepLinks();
  setTransport(fetchTransport);
  setAccessTokenSource(async () => "token");
  requests = [];
  routes = {
    "http://localhost:3000/api/me": () => json({ plan: "pro", email: "ignored" }),
    "quorella://localhost/__shell/app_info": () => json({ name: "Quorella", version: "0.1.5", identifier: "com.quorella.desktop", shellVersion: "2.50" }),
    "quorella://localhost/__ipc/system_audio_backend": () => json("pulse"),
    "quorella://localhost/__ipc/open_privacy_settings": () => json(null),
  };
  vi.stubGlobal("fetch", async (url: string, init: RequestInit = {}) => {
    requests.push(url);
    const route = routes[url];
    if (!route) return new Response("no route", { status: 404 });
    return route(init.body ? JSON.parse(String(init.body)) : undefined);
  });
  vi.stubGlobal("open", vi.fn());
});
afterEach(() => {
  vi.unstubAllGlobals();
  resetDeepLinks();
});

function renderFrame(services?: FrameServices) {
  return render(
    <ThemeProvider defaultTheme="system">
      <AuthProvider>
        <AppFrame services={services} />
      </AuthProvider>
    </ThemeProvider>,
  );
}

async function signedIn(email: string | null, services?: FrameServices) {
  backend.current.getSession.mockResolvedValue(fakeSession(email ?? undefined));
  renderFrame(services);
  await screen.findByText("IA Activa");
}

describe("frame states", () => {
  it("shows the start-up screen, then the sign-in screens, then the main window, and back on sign-out", async () => {
    const user = userEvent.setup();
    let answer!: (value: null) => void;
    backend.current.getSession.mockReturnValue(new Promise((resolve) => (answer = resolve)));
    renderFrame();
    expect(screen.getByText("Iniciando Quorella...")).toBeInTheDocument();
    await act(async () => answer(null));
    expect(screen.getByRole("button", { name: "Entrar" })).toBeInTheDocument();

    act(() => backend.current.emitSession(fakeSession("ada@example.test")));
    expect(screen.getByText("Grabación en vivo")).toBeInTheDocument();
    await user.click(screen.getByRole("button", { name: /Ajustes/ }));
    expect(screen.getByText("Preferencias de audio, tema y cuenta")).toBeInTheDocument();
    await screen.findByText("Quorella Desktop, versión 0.1.5. Asistente Ejecutivo de Reuniones");

    await user.click(within(screen.getByRole("complementary")).getByRole("button", { name: "Cerrar sesión" }));
    expect(backend.current.signOut).toHaveBeenCalled();
    expect(screen.getByRole("button", { name: "Entrar" })).toBeInTheDocument();

    act(() => backend.current.emitSession(fakeSession("ada@example.test")));
    expect(screen.getByText("Preferencias de audio, tema y cuenta")).toBeInTheDocument();
    await screen.findByText("Quorella Desktop, versión 0.1.5. Asistente Ejecutivo de Reuniones");
  });

  it("counts as signed out when the stored session cannot be read", async () => {
    backend.current.getSession.mockRejectedValue(new Error("fetch failed"));
    renderFrame();
    expect(await screen.findByRole("button", { name: "Entrar" })).toBeInTheDocument();
  });
});

describe("sidebar", () => {
  it("shows the avatar letter, the e-mail and the plan badge from /api/me", async () => {
    await signedIn("ada@example.test");
    const sidebar = screen.getByRole("complementary");
    expect(within(sidebar).getByText("A")).toBeInTheDocument();
    expect(within(sidebar).getByTestId("account-email")).toHaveTextContent("ada@example.test");
    expect(await within(sidebar).findByText("PRO")).toBeInTheDocument();
  });

  it("shows U, an empty e-mail line and the free badge without e-mail and with a failing /api/me", async () => {
    routes["http://localhost:3000/api/me"] = () => json({ error: "Sin sesión" }, 401);
    await signedIn(null);
    const sidebar = screen.getByRole("complementary");
    expect(within(sidebar).getByText("U")).toBeInTheDocument();
    expect(within(sidebar).getByTestId("account-email")).toHaveTextContent(/^$/);
    expect(within(sidebar).getByTestId("plan-badge")).toHaveTextContent("GRATIS");
  });

  it.each([
    [0, null],
    [50, "50"],
  ])("with %i minutes in the history the badge shows %j", async (count, badge) => {
    const actas: Acta[] = Array.from({ length: count }, (_, index) => ({ id: `a${index}`, title: "Reunión", createdAt: "2026-01-01" }));
    const services = { history: new MinutesHistory(async () => actas), updates: new UpdateState() };
    await signedIn("ada@example.test", services);
    const entry = screen.getByRole("button", { name: /Mis actas/ });
    if (badge === null) {
      expect(within(entry).queryByTestId("actas-count")).toBeNull();
    } else {
      expect(await within(entry).findByTestId("actas-count")).toHaveTextContent(badge);
    }
  });
});

describe("settings screen", () => {
  async function openSettings(email = "ada@example.test") {
    const user = userEvent.setup();
    await signedIn(email);
    await user.click(screen.getByRole("button", { name: /Ajustes/ }));
    return user;
  }

  it("shows account, plan, system audio and version", async () => {
    await openSettings();
    expect(await screen.findByText("Plan Profesional, sesión activa")).toBeInTheDocument();
    expect(screen.getByText("Cuenta y Suscripción")).toBeInTheDocument();
    expect(await screen.findByText("Linux PulseAudio / PipeWire")).toBeInTheDocument();
    expect(screen.getByText(/^Quorella Desktop graba a la vez el micrófono y el audio de salida del sistema/)).toHaveTextContent(/participantes\.$/);
    expect(await screen.findByText("Quorella Desktop, versión 0.1.5. Asistente Ejecutivo de Reuniones")).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "Ver permisos en Ajustes de macOS" })).toBeNull();
  });

  it("falls back to 'Solo micrófono' and no footer when the shell does not answer", async () => {
    routes["quorella://localhost/__ipc/system_audio_backend"] = () => new Response("fallo", { status: 500 });
    routes["quorella://localhost/__shell/app_info"] = () => new Response("fallo", { status: 500 });
    await openSettings();
    expect(await screen.findByText("Solo micrófono")).toBeInTheDocument();
    await act(async () => {});
    expect(screen.queryByText(/Quorella Desktop, versión/)).toBeNull();
  });

  it("offers the macOS privacy settings only for coreaudio", async () => {
    routes["quorella://localhost/__ipc/system_audio_backend"] = () => json("coreaudio");
    const user = await openSettings();
    await user.click(await screen.findByRole("button", { name: "Ver permisos en Ajustes de macOS" }));
    expect(requests).toContain("quorella://localhost/__ipc/open_privacy_settings");
  });

  it("sets the theme from the 'Selector de tema' group", async () => {
    const user = await openSettings();
    const group = screen.getByRole("radiogroup", { name: "Selector de tema" });
    expect(within(group).getByRole("radio", { name: "Sistema" })).toHaveAttribute("aria-checked", "true");
    expect(screen.getByText("Siguiendo sistema (Claro)")).toBeInTheDocument();
    await user.click(within(group).getByRole("radio", { name: "Oscuro" }));
    expect(within(group).getByRole("radio", { name: "Oscuro" })).toHaveAttribute("aria-checked", "true");
    expect(screen.getByText("Tema Oscuro")).toBeInTheDocument();
    expect(document.documentElement).toHaveClass("dark");
    expect(window.localStorage.getItem("quorella-theme")).toBe("dark");
  });

  it("stores the trim-silence choice at once", async () => {
    const user = await openSettings();
    const box = screen.getByRole("checkbox", { name: /Recortar los silencios largos/ });
    expect(box).toBeChecked();
    await user.click(box);
    expect(window.localStorage.getItem(TRIM_SILENCE_KEY)).toBe("false");
    await user.click(box);
    expect(window.localStorage.getItem(TRIM_SILENCE_KEY)).toBe("true");
  });

  it("opens the web panel of the configured host", async () => {
    const user = await openSettings();
    await user.click(screen.getByRole("button", { name: "Ir a mi panel web (localhost:3000)" }));
    expect(window.open).toHaveBeenCalledWith("http://localhost:3000/dashboard", "_blank", "noopener,noreferrer");
  });

  it("signs out from the account card", async () => {
    const user = await openSettings();
    const card = screen.getByText("Cuenta y Suscripción").closest("section")!;
    await user.click(within(card as HTMLElement).getByRole("button", { name: "Cerrar sesión" }));
    expect(await screen.findByRole("button", { name: "Entrar" })).toBeInTheDocument();
  });
});
