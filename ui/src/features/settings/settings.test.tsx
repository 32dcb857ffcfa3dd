import { act, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ThemeProvider } from "../../components/theme";
import { getSession } from "../../lib/backend";
import { TRIM_SILENCE_KEY } from "../../lib/preferences";
import { AuthProvider } from "../../lib/session";
import { AUTH_URL, installEdges, resetEdges, signInAs, type Edges } from "../../testing";
import { SettingsScreen } from "./components/SettingsScreen";

// The settings screen of a signed-in account on the real session code; the hosted backend, the
// web API and the window's bridge answer from their fakes at the network's edge.
let edges: Edges;

beforeEach(() => {
  edges = installEdges();
  vi.stubGlobal("open", vi.fn());
});
afterEach(async () => {
  await resetEdges();
  vi.unstubAllGlobals();
});

async function openSettings(email = "ada@example.test") {
  const user = userEvent.setup();
  await signInAs(edges, email, { plan: "pro" });
  render(
    <ThemeProvider defaultTheme="system">
      <AuthProvider>
        <SettingsScreen />
      </AuthProvider>
    </ThemeProvider>,
  );
  await screen.findByText(email);
  return user;
}

describe("settings screen", () => {
  it("shows account, plan, system audio and version", async () => {
    await openSettings();
    expect(await screen.findByText("Plan Profesional, sesión activa")).toBeInTheDocument();
    expect(screen.getByText("Cuenta y Suscripción")).toBeInTheDocument();
    expect(await screen.findByText("Linux PulseAudio / PipeWire")).toBeInTheDocument();
    expect(
      screen.getByText(
        "Quorella Desktop graba a la vez el micrófono y el audio de salida del sistema (Google Meet, Zoom, Microsoft Teams), para que en el acta estén todos los participantes.",
      ),
    ).toBeInTheDocument();
    expect(await screen.findByText("Quorella Desktop, versión 0.1.5. Asistente Ejecutivo de Reuniones")).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "Ver permisos en Ajustes de macOS" })).toBeNull();
  });

  it("falls back to 'Solo micrófono' and no footer when the shell does not answer", async () => {
    edges.shell.command("system_audio_backend", () => {
      throw "fallo";
    });
    edges.shell.operation("app_info", () => {
      throw "fallo";
    });
    await openSettings();
    expect(await screen.findByText("Solo micrófono")).toBeInTheDocument();
    await waitFor(() => expect(edges.shell.calls("app_info")).toHaveLength(1));
    await act(async () => {});
    expect(screen.queryByText(/Quorella Desktop, versión/)).toBeNull();
  });

  it("offers the macOS privacy settings only for coreaudio", async () => {
    edges.shell.command("system_audio_backend", () => "coreaudio");
    const user = await openSettings();
    await user.click(await screen.findByRole("button", { name: "Ver permisos en Ajustes de macOS" }));
    await waitFor(() => expect(edges.shell.calls("open_privacy_settings")).toHaveLength(1));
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
    await waitFor(() => expect(edges.network.sentTo(`${AUTH_URL}/logout`)).toHaveLength(1));
    expect(await getSession()).toBeNull();
    await waitFor(() => expect(screen.queryByText("ada@example.test")).toBeNull());
  });
});
