import { act, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installEdges, resetEdges, type Edges } from "../../testing";
import { INSTALL_FAILED_MESSAGE, RECORDING_IN_PROGRESS_MESSAGE, UPDATE_CHECK_INTERVAL, UpdateBanner, UpdateState } from ".";

// The update flow on its real code down to the bridge: the window's updater operations
// (update_check, update_install and its "update-progress" events, restart) and is_recording
// answer from the fake shell at the page's edge; the six-hour timer is a fake one.
let edges: Edges;
let offered: { version: string; notes: string | null; pubDate: string | null; installer: string } | null;
let recording: boolean | "fails";

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
  edges = installEdges();
  offered = { version: "0.2.0", notes: "  Grabación más estable.\nMenos memoria.  ", pubDate: null, installer: "self" };
  recording = false;
  edges.shell.operation("update_check", () => offered);
  edges.shell.operation("restart", () => null);
  edges.shell.command("is_recording", () => {
    if (recording === "fails") throw { code: "internal", message: "x" };
    return recording;
  });
});
afterEach(async () => {
  await resetEdges();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

// update_install answers when the test says, after sending the events it is given.
function holdInstall() {
  let finish: (error?: { code: string; message: string }) => void = () => {};
  edges.shell.operation(
    "update_install",
    () =>
      new Promise((resolve, reject) => {
        finish = (error) => (error ? reject(error) : resolve(null));
      }),
  );
  return {
    send: (...events: object[]) => act(async () => events.forEach((e) => edges.shell.emit("update-progress", e))),
    finish: (error?: { code: string; message: string }) => act(async () => finish(error)),
  };
}

async function showBanner() {
  const updates = new UpdateState();
  render(<UpdateBanner updates={updates} />);
  await act(async () => updates.start());
  return { updates, user: userEvent.setup() };
}

const checks = () => edges.shell.calls("update_check").length;

describe("checks", () => {
  it("checks at start and every six hours; dismissed versions stay away, newer ones come back", async () => {
    const { updates, user } = await showBanner();
    expect(checks()).toBe(1);
    expect(await screen.findByText("Hay una versión nueva de Quorella (0.2.0).")).toBeInTheDocument();
    // Notes trimmed, line breaks kept.
    expect(screen.getByText(/Grabación más estable\./)).toHaveTextContent("Grabación más estable. Menos memoria.");
    expect(screen.getByText(/Grabación más estable\./).textContent).toBe("Grabación más estable.\nMenos memoria.");

    await user.click(screen.getByRole("button", { name: "Descartar el aviso de actualización" }));
    expect(screen.queryByTestId("update-banner")).toBeNull();
    await act(async () => vi.advanceTimersByTime(UPDATE_CHECK_INTERVAL - 1));
    expect(checks()).toBe(1);
    await act(async () => vi.advanceTimersByTime(1));
    expect(checks()).toBe(2);
    expect(screen.queryByTestId("update-banner")).toBeNull();

    // A failing check is silent; the next one runs on time and finds a newer version.
    edges.shell.operation("update_check", () => {
      throw { code: "unavailable", message: "sin red" };
    });
    await act(async () => vi.advanceTimersByTime(UPDATE_CHECK_INTERVAL));
    expect(screen.queryByTestId("update-banner")).toBeNull();
    edges.shell.operation("update_check", () => ({ ...offered, version: "0.3.0", notes: "   " }));
    await act(async () => vi.advanceTimersByTime(UPDATE_CHECK_INTERVAL));
    expect(await screen.findByText("Hay una versión nueva de Quorella (0.3.0).")).toBeInTheDocument();
    expect(updates.get().notes).toBeNull();

    updates.stop();
    await act(async () => vi.advanceTimersByTime(3 * UPDATE_CHECK_INTERVAL));
    expect(checks()).toBe(4);
  });

  it("ignores checks while downloading and once ready to restart", async () => {
    const install = holdInstall();
    const { updates, user } = await showBanner();
    await user.click(await screen.findByRole("button", { name: "Actualizar" }));
    offered = { ...offered!, version: "0.9.0" };
    await act(async () => updates.check());
    expect(screen.getByText("Instalando Quorella 0.2.0...")).toBeInTheDocument();
    recording = true; // the restart waits
    await install.finish();
    await act(async () => updates.check());
    expect(screen.getByText("Quorella 0.2.0 está lista. Reinicia para empezar a usarla.")).toBeInTheDocument();
  });

  it("names the version that arrives through the system's package manager and offers no install", async () => {
    offered = { ...offered!, installer: "system" };
    await showBanner();
    expect(
      await screen.findByText(
        "Hay una versión nueva de Quorella (0.2.0). Llegará con las actualizaciones del gestor de paquetes del sistema.",
      ),
    ).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "Actualizar" })).toBeNull();
    expect(screen.getByRole("button", { name: "Descartar el aviso de actualización" })).toBeInTheDocument();
  });
});

describe("install and restart", () => {
  it("shows the progress, never above 100, then restarts at once", async () => {
    const install = holdInstall();
    const { user } = await showBanner();
    await user.click(await screen.findByRole("button", { name: "Actualizar" }));
    expect(screen.getByText("Instalando Quorella 0.2.0...")).toBeInTheDocument();
    expect(screen.queryByText(/Grabación más estable/)).toBeNull();
    await install.send({ event: "Started", contentLength: 1000 });
    expect(screen.getByText("Instalando Quorella 0.2.0 (0%)")).toBeInTheDocument();
    await install.send({ event: "Progress", chunkLength: 254 });
    expect(screen.getByText("Instalando Quorella 0.2.0 (25%)")).toBeInTheDocument();
    await install.send({ event: "Progress", chunkLength: 900 });
    expect(screen.getByText("Instalando Quorella 0.2.0 (100%)")).toBeInTheDocument();
    await install.send({ event: "Finished" });
    expect(edges.shell.calls("restart")).toHaveLength(0);
    await install.finish();
    expect(screen.getByText("Quorella 0.2.0 está lista. Reinicia para empezar a usarla.")).toBeInTheDocument();
    expect(edges.shell.calls("restart")).toHaveLength(1);
  });

  it("without an announced length shows no percentage until the end", async () => {
    const install = holdInstall();
    const { user } = await showBanner();
    await user.click(await screen.findByRole("button", { name: "Actualizar" }));
    await install.send({ event: "Started", contentLength: null }, { event: "Progress", chunkLength: 5000 });
    expect(screen.getByText("Instalando Quorella 0.2.0...")).toBeInTheDocument();
    await install.send({ event: "Started", contentLength: 0 }, { event: "Progress", chunkLength: 5 });
    expect(screen.getByText("Instalando Quorella 0.2.0...")).toBeInTheDocument();
  });

  it.each([
    [{ code: "bad_signature", message: "La actualización no pasó la comprobación de firma; no se instalará." }, "La actualización no pasó la comprobación de firma; no se instalará."],
    [{ code: "internal", message: "" }, INSTALL_FAILED_MESSAGE],
  ])("a failed install goes back to the offer with its message (%j)", async (failure, shown) => {
    const install = holdInstall();
    const { user } = await showBanner();
    await user.click(await screen.findByRole("button", { name: "Actualizar" }));
    await install.finish(failure);
    expect(screen.getByRole("alert")).toHaveTextContent(shown);
    expect(screen.getByRole("button", { name: "Actualizar" })).toBeInTheDocument();
    expect(edges.shell.calls("restart")).toHaveLength(0);
    // Trying again clears the message.
    holdInstall();
    await user.click(screen.getByRole("button", { name: "Actualizar" }));
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it.each([[true], ["fails" as const]])("never installs over a recording (is_recording answers %j)", async (state) => {
    holdInstall();
    recording = state;
    const { user } = await showBanner();
    await user.click(await screen.findByRole("button", { name: "Actualizar" }));
    expect(screen.getByRole("alert")).toHaveTextContent(RECORDING_IN_PROGRESS_MESSAGE);
    expect(screen.getByRole("button", { name: "Actualizar" })).toBeInTheDocument();
    expect(edges.shell.calls("update_install")).toHaveLength(0);
  });

  it("a recording started during the download makes the restart wait for the user", async () => {
    const install = holdInstall();
    const { user } = await showBanner();
    await user.click(await screen.findByRole("button", { name: "Actualizar" }));
    recording = true;
    await install.finish();
    expect(screen.getByRole("alert")).toHaveTextContent(RECORDING_IN_PROGRESS_MESSAGE);
    await user.click(screen.getByRole("button", { name: "Reiniciar ahora" }));
    expect(edges.shell.calls("restart")).toHaveLength(0);
    expect(screen.queryByRole("button", { name: "Descartar el aviso de actualización" })).toBeNull();
    recording = false;
    await user.click(screen.getByRole("button", { name: "Reiniciar ahora" }));
    expect(edges.shell.calls("restart")).toHaveLength(1);
    expect(screen.queryByRole("alert")).toBeNull();
  });
});
