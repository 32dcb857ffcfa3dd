// The recording screen joined to the generation pipeline, on the real model, pipeline, request
// frame and backend client: the engine answers from its fake behind the window's bridge, the
// hosted backend and the web API from theirs at the network's edge. Jobs move when the test moves
// them; the screen polls every 2 s of real time.
import { act, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import axe from "axe-core";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installEdges, installFakeEngine, resetEdges, signInAs, type Edges, type FakeEngine, type FakeUser } from "../../testing";
import { RecordingScreen } from "./components/RecordingScreen";

const OWN_JOB_KEY = "quorella:own-generation-job";
const POLL = { timeout: 6000 };

let edges: Edges;
let engine: FakeEngine;
let user: FakeUser;

beforeEach(async () => {
  edges = installEdges();
  engine = installFakeEngine(edges.shell);
  user = await signInAs(edges, "ada@example.test");
});
afterEach(async () => {
  await resetEdges();
  vi.unstubAllGlobals();
});

async function openScreen() {
  const handlers = { onSaved: vi.fn(), onOpenActa: vi.fn() };
  const view = render(<RecordingScreen {...handlers} />);
  await waitFor(() => expect(edges.shell.calls("audio_windows")).toHaveLength(1));
  await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
  return { clicks: userEvent.setup(), ...handlers, ...view };
}

async function recordAndStop(clicks: ReturnType<typeof userEvent.setup>) {
  await clicks.click(screen.getByRole("button", { name: "Iniciar grabación" }));
  await clicks.click(await screen.findByRole("button", { name: "Detener grabación" }));
  await screen.findByText("Grabación completada");
  return engine.recordings[0].id;
}

async function expectAccessible(container: HTMLElement) {
  const results = await axe.run(container, { rules: { "color-contrast": { enabled: false } } });
  const grave = results.violations.filter((violation) => violation.impact === "serious" || violation.impact === "critical");
  expect(grave.map((violation) => violation.id)).toEqual([]);
}

const lastJob = () => [...edges.minutes.jobs.values()].at(-1)!;

describe("generating from the finished recording", () => {
  it("shows the phases, saves the minutes, removes the recording and opens the minutes", async () => {
    const { clicks, onSaved, onOpenActa, container } = await openScreen();
    const recording = await recordAndStop(clicks);
    await clicks.type(screen.getByRole("textbox", { name: "Nombre de la reunión (opcional)" }), "Comité");
    await clicks.click(screen.getByRole("button", { name: "Generar acta con IA" }));
    expect(await screen.findByRole("heading", { name: "En cola de procesamiento..." })).toBeInTheDocument();
    expect(screen.queryByText("Grabación completada")).toBeNull();
    expect(screen.getByRole("button", { name: "Cancelar" })).toBeInTheDocument();
    await expectAccessible(container);
    expect((edges.network.sentTo(edges.minutes.routes.create)[0].json() as { audioName: string }).audioName).toBe("Comité.mp3");

    edges.minutes.update(lastJob().id, { status: "completed", resultMarkdown: "# Acta del comité\n\nAcuerdos." });
    expect(await screen.findByRole("heading", { name: "¡Acta generada con éxito!" }, POLL)).toBeInTheDocument();
    await expectAccessible(container);
    const acta = edges.minutes.actas[0];
    expect(acta.title).toBe("Acta del comité");
    expect(onSaved).toHaveBeenCalledWith(acta.id);
    await waitFor(() => expect(engine.recordings.map((r) => r.id)).not.toContain(recording));
    await clicks.click(screen.getByRole("button", { name: "Abrir acta en navegador" }));
    expect(onOpenActa).toHaveBeenCalledWith(acta.id);

    await clicks.click(screen.getByRole("button", { name: "Grabar otra reunión" }));
    expect(screen.getByRole("button", { name: "Iniciar grabación" })).toBeInTheDocument();
    expect(screen.queryByText(/Grabaciones sin procesar/)).toBeNull();
  });

  it("follows a job already running, keeps the recording and lists it again afterwards", async () => {
    const { clicks, onSaved } = await openScreen();
    const recording = await recordAndStop(clicks);
    const running = edges.minutes.addJob(user.id, { status: "processing", phase: "transcripcion" }); // started elsewhere meanwhile
    await clicks.click(screen.getByRole("button", { name: "Generar acta con IA" }));
    expect(await screen.findByText("Ya tenías una generación en curso, así que esperamos a que termine. Tu grabación sigue guardada en el equipo.")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Dejar de seguir" })).toBeInTheDocument();

    edges.minutes.update(running.id, { status: "completed", resultMarkdown: "# Otra" });
    expect(await screen.findByText("Terminó la generación que tenías en curso. La encuentras en Mis actas.", {}, POLL)).toBeInTheDocument();
    expect(onSaved).toHaveBeenCalledWith(null);
    expect(screen.queryByRole("button", { name: "Abrir acta en navegador" })).toBeNull();
    await clicks.click(screen.getByRole("button", { name: "Grabar otra reunión" }));
    expect(await screen.findByText("Grabaciones sin procesar (1)")).toBeInTheDocument();
    expect(engine.recordings.map((r) => r.id)).toEqual([recording]);
  });

  it("a failed generation offers to try again with the same recording, which stays in the store", async () => {
    const { clicks } = await openScreen();
    const recording = await recordAndStop(clicks);
    await clicks.click(screen.getByRole("button", { name: "Generar acta con IA" }));
    await screen.findByRole("heading", { name: "En cola de procesamiento..." });
    edges.minutes.update(lastJob().id, { status: "failed", errorMessage: "El audio no tiene voz." });
    expect(await screen.findByRole("alert", {}, POLL)).toHaveTextContent("El audio no tiene voz.");
    await clicks.click(screen.getByRole("button", { name: "Reintentar" }));
    expect(await screen.findByRole("heading", { name: "En cola de procesamiento..." })).toBeInTheDocument();
    expect(edges.minutes.jobs.size).toBe(2);
    expect(engine.recordings.map((r) => r.id)).toContain(recording);
  });
});

describe("coming back to the tab", () => {
  it("removes the recording once the minutes of its job, taken up by a new screen, are saved; other recordings stay", async () => {
    engine.recordings.push({ id: "19a-0", startedAtMs: 1, seconds: 30, finished: true, systemAudio: true, bytes: 240000 });
    const first = await openScreen();
    await recordAndStop(first.clicks);
    await first.clicks.click(screen.getByRole("button", { name: "Generar acta con IA" }));
    await screen.findByRole("heading", { name: "En cola de procesamiento..." });
    first.unmount(); // the app quits while the job runs

    const again = await openScreen();
    expect(await screen.findByRole("heading", { name: "En cola de procesamiento..." })).toBeInTheDocument();
    edges.minutes.update(lastJob().id, { status: "completed", resultMarkdown: "# Acta del comité" });
    expect(await screen.findByRole("heading", { name: "¡Acta generada con éxito!" }, POLL)).toBeInTheDocument();
    expect(again.onSaved).toHaveBeenCalledWith(edges.minutes.actas[0].id);
    await waitFor(() => expect(engine.recordings.map((r) => r.id)).toEqual(["19a-0"]));
    await again.clicks.click(screen.getByRole("button", { name: "Grabar otra reunión" }));
    expect(await screen.findByText("Grabaciones sin procesar (1)")).toBeInTheDocument();
  });

  it("closes and keeps a running recording when its own job is taken up, and says so", async () => {
    const job = edges.minutes.addJob(user.id, { status: "processing", phase: "transcripcion" });
    window.localStorage.setItem(OWN_JOB_KEY, job.id);
    engine.running = { id: "19b-1", seconds: 0, started: { id: "19b-1", systemAudio: true, microphone: "USB Microphone", warning: null } };
    await openScreen();
    expect(await screen.findByText(/Detuvimos la grabación porque ya tenías una generación en curso/)).toBeInTheDocument();
    expect(screen.getByRole("heading", { name: "Transcribiendo el audio..." })).toBeInTheDocument();
    await waitFor(() => expect(engine.running).toBeNull());
    expect(engine.recordings.map((r) => r.id)).toEqual(["19b-1"]);
  });
});
