import { render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { GenerationPanel, type GenerationPanelProps } from "./components/GenerationPanel";
import type { GenerationState } from "./GenerationPipeline";

const IDLE: GenerationState = { phase: "idle", job: null, adopted: false, error: null, notice: null, canRetrySave: false };

function show(state: Partial<GenerationState>, props: Partial<GenerationPanelProps> = {}) {
  const handlers = { onCancel: vi.fn(), onRetry: vi.fn(), onRetrySave: vi.fn(), onStartOver: vi.fn(), onSaveAudio: vi.fn(), onOpenActa: vi.fn() };
  const view = render(
    <GenerationPanel state={{ ...IDLE, ...state }} savedActaId={null} stoppedForGeneration={false} hasRecording exporting={false} {...handlers} {...props} />,
  );
  return { ...handlers, ...view };
}

const steps = () => within(screen.getByRole("list", { name: "Pasos de la generación" })).getAllByRole("listitem").map((item) => item.getAttribute("data-step"));

describe("progress card", () => {
  it.each([
    ["uploading", "Subiendo la grabación...", ["current", "pending", "pending", "pending"]],
    ["queued", "En cola de procesamiento...", ["current", "pending", "pending", "pending"]],
    ["transcribing", "Transcribiendo el audio...", ["done", "current", "pending", "pending"]],
    ["processing", "Redactando el acta ejecutiva...", ["done", "done", "current", "pending"]],
    ["saving", "Guardando el acta...", ["done", "done", "done", "current"]],
  ] as const)("%s shows %j and the steps %j", (phase, title, expected) => {
    show({ phase });
    expect(screen.getByRole("heading", { name: title })).toBeInTheDocument();
    expect(steps()).toEqual(expected);
    expect(screen.getByText("El proceso continúa en la nube. Puedes cerrar esta ventana.")).toBeInTheDocument();
  });

  it("takes the keyboard focus, cancels the own job by keyboard and lets go of an adopted one, showing the notice", async () => {
    const user = userEvent.setup();
    const own = show({ phase: "queued" });
    expect(screen.getByRole("heading", { name: "En cola de procesamiento..." })).toHaveFocus();
    await user.tab();
    expect(screen.getByRole("button", { name: "Cancelar" })).toHaveFocus();
    await user.keyboard("{Enter}");
    expect(own.onCancel).toHaveBeenCalledTimes(1);
    own.unmount();
    show({ phase: "transcribing", adopted: true, notice: "Ya tenías una generación en curso" });
    expect(screen.getByText("Ya tenías una generación en curso")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Dejar de seguir" })).toBeInTheDocument();
  });
});

describe("completion card", () => {
  it("opens the minutes saved here and starts over without keeping the recording", async () => {
    const user = userEvent.setup();
    const { onOpenActa, onStartOver } = show({ phase: "completed" }, { savedActaId: "acta-9" });
    expect(screen.getByRole("heading", { name: "¡Acta generada con éxito!" })).toHaveFocus();
    await user.click(screen.getByRole("button", { name: "Abrir acta en navegador" }));
    await user.click(screen.getByRole("button", { name: "Grabar otra reunión" }));
    expect(onOpenActa).toHaveBeenCalledWith("acta-9");
    expect(onStartOver).toHaveBeenCalledWith(false);
  });

  it.each([
    ["an adopted job", { adopted: true }, {}],
    ["a recording stopped for the generation", {}, { stoppedForGeneration: true }],
  ])("after %s offers no minutes to open and keeps the recording", async (_case, state, props) => {
    const user = userEvent.setup();
    const { onStartOver } = show({ phase: "completed", notice: "Terminó la generación que tenías en curso. La encuentras en Mis actas.", ...state }, props);
    expect(screen.queryByRole("button", { name: "Abrir acta en navegador" })).toBeNull();
    await user.click(screen.getByRole("button", { name: "Grabar otra reunión" }));
    expect(onStartOver).toHaveBeenCalledWith(true);
  });
});

describe("failure card", () => {
  it("offers to save again when only the save failed", async () => {
    const user = userEvent.setup();
    const { onRetrySave, onRetry } = show({ phase: "error", error: "Base ocupada", canRetrySave: true });
    expect(screen.getByRole("alert")).toHaveTextContent("Base ocupada");
    expect(screen.getByText(/reintentar no vuelve a transcribir la reunión/)).toBeInTheDocument();
    await user.click(screen.getByRole("button", { name: "Reintentar el guardado" }));
    expect(onRetrySave).toHaveBeenCalledTimes(1);
    expect(screen.queryByRole("button", { name: "Reintentar" })).toBeNull();
    expect(onRetry).not.toHaveBeenCalled();
  });

  it("offers to generate again with the loaded recording, export it, or start over keeping it", async () => {
    const user = userEvent.setup();
    const { onRetry, onSaveAudio, onStartOver } = show({ phase: "error", error: "Sin saldo" });
    expect(screen.getByText("El archivo de audio sigue intacto en tu equipo. Puedes reintentar la generación sin volver a grabar.")).toBeInTheDocument();
    await user.click(screen.getByRole("button", { name: "Reintentar" }));
    await user.click(screen.getByRole("button", { name: "Guardar audio MP3" }));
    await user.click(screen.getByRole("button", { name: "Empezar de nuevo" }));
    expect([onRetry.mock.calls.length, onSaveAudio.mock.calls.length]).toEqual([1, 1]);
    expect(onStartOver).toHaveBeenCalledWith(true);
  });

  it("without a loaded recording offers only to start over; while exporting the retries wait", () => {
    const { unmount } = show({ phase: "error", error: "Sin saldo" }, { hasRecording: false });
    expect(screen.queryByRole("button", { name: "Reintentar" })).toBeNull();
    expect(screen.queryByRole("button", { name: "Guardar audio MP3" })).toBeNull();
    unmount();
    show({ phase: "error", error: "Sin saldo" }, { exporting: true });
    expect(screen.getByRole("button", { name: "Reintentar" })).toBeDisabled();
    expect(screen.getByRole("button", { name: "Guardar audio MP3" })).toBeDisabled();
    expect(screen.getByRole("button", { name: "Empezar de nuevo" })).toBeEnabled();
  });
});
