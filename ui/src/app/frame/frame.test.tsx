import { act, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ThemeProvider } from "../../components/theme";
import { MinutesHistory, type Acta } from "../../features/history";
import { UpdateState } from "../../features/updater";
import { AuthProvider } from "../../lib/session";
import { API_URL, AUTH_URL, authError, installEdges, installFakeEngine, json, resetEdges, signInAs, type Edges } from "../../testing";
import { AppFrame, type FrameServices } from "./AppFrame";

// The frame on the real session code: the hosted backend, the web API and the window's bridge
// answer from their fakes at the network's edge.
let edges: Edges;

beforeEach(() => {
  edges = installEdges();
  vi.stubGlobal("open", vi.fn());
});
afterEach(async () => {
  await resetEdges();
  vi.unstubAllGlobals();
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
  await signInAs(edges, email ?? undefined, { plan: "pro" });
  renderFrame(services);
  await screen.findByText("IA Activa");
}

describe("frame states", () => {
  it("shows the start-up screen, then the sign-in screens, then the main window, and back on sign-out", async () => {
    const user = userEvent.setup();
    // A stored session that has expired: reading it waits for its renewal, which is refused.
    edges.auth.sessionSeconds = -60;
    await signInAs(edges, "ada@example.test");
    edges.auth.sessionSeconds = 3600;
    const release = edges.auth.hold("refresh_token");
    edges.auth.answerNext("refresh_token", authError(400, "Invalid Refresh Token: Refresh Token Not Found", "refresh_token_not_found"));
    vi.spyOn(console, "warn").mockImplementation(() => {}); // the backend client logs the refusal
    renderFrame();
    expect(screen.getByText("Iniciando Quorella...")).toBeInTheDocument();
    await act(async () => release());
    expect(await screen.findByRole("button", { name: "Entrar" })).toBeInTheDocument();

    await act(() => signInAs(edges, "ada@example.test"));
    expect(await screen.findByText("Grabación en vivo")).toBeInTheDocument(); // the main window's chunk loads first
    await user.click(screen.getByRole("button", { name: /Ajustes/ }));
    expect(screen.getByText("Preferencias de audio, tema y cuenta")).toBeInTheDocument();
    await screen.findByText("Quorella Desktop, versión 0.1.5. Asistente Ejecutivo de Reuniones");

    await user.click(within(screen.getByRole("complementary")).getByRole("button", { name: "Cerrar sesión" }));
    expect(await screen.findByRole("button", { name: "Entrar" })).toBeInTheDocument();
    expect(edges.network.sentTo(`${AUTH_URL}/logout`)).toHaveLength(1);

    await act(() => signInAs(edges, "ada@example.test"));
    expect(screen.getByText("Preferencias de audio, tema y cuenta")).toBeInTheDocument();
    await screen.findByText("Quorella Desktop, versión 0.1.5. Asistente Ejecutivo de Reuniones");
  });

  it("counts as signed out when the stored session cannot be renewed", async () => {
    edges.auth.sessionSeconds = -60;
    await signInAs(edges, "ada@example.test");
    edges.auth.answerNext("refresh_token", authError(400, "Invalid Refresh Token: Already Used", "refresh_token_already_used"));
    vi.spyOn(console, "warn").mockImplementation(() => {}); // the backend client logs the refusal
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
    edges.network.on("GET", `${API_URL}/api/me`, () => json({ error: "Sin sesión" }, 401));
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

describe("minutes tab", () => {
  it("lists the account's minutes from the web API, counts them in the sidebar and opens one in the browser", async () => {
    const user = userEvent.setup();
    const owner = await signInAs(edges, "ada@example.test");
    for (const [id, title] of [["acta-1", "Comité de Ética"], ["acta-2", "Ventas"]]) {
      edges.minutes.actas.push({ id, userId: owner.id, title, content: "", source: "web_audio", modelUsed: null, generationJobId: null, createdAt: new Date().toISOString() });
    }
    renderFrame();
    const entry = await screen.findByRole("button", { name: /Mis actas/ });
    expect(await within(entry).findByTestId("actas-count")).toHaveTextContent("2");
    await user.click(entry);
    expect(screen.getByText("Historial de actas")).toBeInTheDocument();
    const row = await screen.findByRole("button", { name: /Comité de Ética/ });
    expect(within(row).getByText("Hoy")).toBeInTheDocument();
    await user.click(row);
    expect(window.open).toHaveBeenCalledWith(`${API_URL}/actas/acta-1`, "_blank", "noopener,noreferrer");
  });
});

describe("recording tab", () => {
  it("records in the first tab; another tab and back shows the running recording, which then stops", async () => {
    const user = userEvent.setup();
    const engine = installFakeEngine(edges.shell);
    await signedIn("ada@example.test");
    await user.click(await screen.findByRole("button", { name: "Iniciar grabación" }));
    await screen.findByRole("button", { name: "Detener grabación" });

    await user.click(screen.getByRole("button", { name: /Ajustes/ }));
    expect(screen.queryByRole("button", { name: "Detener grabación" })).toBeNull();
    await user.click(screen.getByRole("button", { name: /Grabar reunión/ }));
    const stop = await screen.findByRole("button", { name: "Detener grabación" });
    expect(screen.getByRole("timer")).toHaveTextContent("00:00");
    act(() => engine.tick(42, 0.3, 0.2));
    expect(screen.getByRole("timer")).toHaveTextContent("00:42");
    await user.click(stop);
    expect(await screen.findByRole("heading", { name: "Grabación completada" })).toBeInTheDocument();
  });
});

describe("update banner", () => {
  it("checks while the sign-in screens show; the banner appears once signed in", async () => {
    edges.shell.operation("update_check", () => ({ version: "0.2.0", notes: null, pubDate: null, installer: "self" }));
    const updates = new UpdateState();
    renderFrame({ history: new MinutesHistory(async () => []), updates });
    expect(await screen.findByRole("button", { name: "Entrar" })).toBeInTheDocument();
    expect(edges.shell.calls("update_check")).toHaveLength(1);
    expect(screen.queryByTestId("update-banner")).toBeNull();
    await act(() => signInAs(edges, "ada@example.test", { plan: "pro" }));
    expect(await screen.findByText("Hay una versión nueva de Quorella (0.2.0).")).toBeInTheDocument();
    updates.stop();
  });
});
