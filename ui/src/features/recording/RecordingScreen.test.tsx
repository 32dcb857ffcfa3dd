import { act, render, screen, waitFor, within } from "@testing-library/react";
import { Profiler, type ReactElement } from "react";
import userEvent from "@testing-library/user-event";
import axe from "axe-core";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { MICROPHONE_KEY } from "../../lib/preferences";
import { deferred, installFakeEngine, installFakeNetwork, installFakeShell, type FakeEngine, type FakeShell } from "../../testing";
import { RECORD_SPINNER_AFTER_MS, RecordingScreen } from "./components/RecordingScreen";

// The screen on the real model and bridge code; the engine answers from its fake behind the
// window's side of the bridge.
let shell: FakeShell;
let engine: FakeEngine;

beforeEach(() => {
  shell = installFakeShell(installFakeNetwork());
  engine = installFakeEngine(shell);
});
afterEach(() => {
  vi.unstubAllGlobals();
});

async function openScreen(ui: ReactElement = <RecordingScreen />) {
  const user = userEvent.setup();
  const view = render(ui);
  await waitFor(() => expect(shell.calls("audio_windows")).toHaveLength(1));
  await act(async () => {
    await new Promise((resolve) => setTimeout(resolve, 0));
  });
  return { user, ...view };
}

/** No serious or critical accessibility violation in what is shown (colours are not computed here). */
async function expectAccessible(container: HTMLElement) {
  const results = await axe.run(container, { rules: { "color-contrast": { enabled: false } } });
  const grave = results.violations.filter((violation) => violation.impact === "serious" || violation.impact === "critical");
  expect(grave.map((violation) => `${violation.id}: ${violation.nodes.map((node) => node.html).join(" | ")}`)).toEqual([]);
}

/** What the live displays show, read back from their clips and shifts. */
const shown = {
  waveform: () =>
    [...screen.getByTestId("waveform").children].map((bar) => 26 - 2 * Number(/^inset\(([\d.]+)px/.exec((bar as HTMLElement).style.clipPath)?.[1] ?? NaN)),
  bar: (name: string) => 100 - Number(/^inset\(0px ([\d.]+)%/.exec((meter(name).firstElementChild as HTMLElement).style.clipPath)?.[1] ?? NaN),
  figures: (name: string) =>
    [...within(meter(name).parentElement as HTMLElement).getByTestId("level-figures").children]
      .map((place) =>
        place.children.length > 0 ? ([...place.children].find((figure) => (figure as HTMLElement).style.visibility === "visible")?.textContent ?? "") : place.textContent,
      )
      .join(""),
};

const startButton = () => screen.getByRole("button", { name: "Iniciar grabación" });
const meter = (name: string) => screen.getByRole("meter", { name });
const plant = (id: string, seconds: number, finished: boolean, systemAudio: boolean, bytes = 2048) =>
  engine.recordings.push({ id, startedAtMs: Date.UTC(2026, 2, 9, 15, 4), seconds, finished, systemAudio, bytes });

describe("before recording", () => {
  it("offers the start, the microphones and the system audio, and no window picker on this system", async () => {
    const { container } = await openScreen();
    expect(startButton()).toBeEnabled();
    expect(screen.getByRole("heading", { name: "Iniciar grabación" })).toBeInTheDocument();
    expect(screen.getByText("Haz clic en el micrófono para comenzar a grabar la reunión y generar el acta con IA.")).toBeInTheDocument();
    const picker = screen.getByRole("combobox", { name: "Dispositivo de micrófono" });
    expect(within(picker).getAllByRole("option").map((option) => option.textContent)).toEqual([
      "Automático (del sistema), USB Microphone",
      "USB Microphone",
      "Webcam Microphone",
    ]);
    expect(screen.queryByRole("button", { name: "Usar predeterminado" })).toBeNull();
    const system = screen.getByRole("switch", { name: "Capturar audio del sistema" });
    expect(system).toBeChecked();
    expect(system).toHaveAccessibleDescription("Graba lo que reproduce el equipo, incluidas reuniones en navegadores y aplicaciones.");
    expect(screen.queryByText("Ventana de la reunión")).toBeNull();
    await expectAccessible(container);
  });

  it("keeps a chosen microphone that is unplugged, says so, and takes it back once it is there again", async () => {
    window.localStorage.setItem(MICROPHONE_KEY, "pulse:headset");
    const { user } = await openScreen();
    const picker = screen.getByRole("combobox", { name: "Dispositivo de micrófono" });
    expect(picker).toHaveDisplayValue("pulse:headset (desconectado)");
    expect(picker).toHaveAccessibleDescription("No está conectado ahora. Se utilizará el del sistema si no se reconecta.");

    engine.devices = [...engine.devices, { id: "pulse:headset", name: "Headset", isDefault: false }];
    await act(async () => {
      window.dispatchEvent(new Event("focus"));
    });
    await waitFor(() => expect(picker).toHaveDisplayValue("Headset"));
    expect(picker).toHaveAccessibleDescription("Si cambias de micrófono a mitad de reunión, se adaptará automáticamente.");

    await user.click(screen.getByRole("button", { name: "Usar predeterminado" }));
    expect(picker).toHaveDisplayValue("Automático (del sistema), USB Microphone");
    expect(window.localStorage.getItem(MICROPHONE_KEY)).toBeNull();
    await user.selectOptions(picker, "Webcam Microphone");
    expect(window.localStorage.getItem(MICROPHONE_KEY)).toBe("pulse:mic2");
  });

  it("turns the system audio off and on with the keyboard", async () => {
    const { user } = await openScreen();
    const system = screen.getByRole("switch", { name: "Capturar audio del sistema" });
    system.focus();
    await user.keyboard(" ");
    expect(system).not.toBeChecked();
    await user.keyboard("{Enter}");
    expect(system).toBeChecked();
  });

  it("shows the system audio as off and unavailable on a system without it", async () => {
    engine.backend = "none";
    const { user } = await openScreen();
    const system = screen.getByRole("switch", { name: "Capturar audio del sistema" });
    expect(system).not.toBeChecked();
    expect(system).toBeDisabled();
    expect(system).toHaveAccessibleDescription("Este sistema no permite capturar el audio que reproduce el equipo. Se grabará únicamente tu micrófono.");
    await user.click(startButton());
    expect(shell.calls("start_recording")[0]).toMatchObject({ includeSystemAudio: false });
  });

  it("offers the meeting's window where the system audio can be taken from one application", async () => {
    engine.backend = "wasapi";
    engine.windows = [
      { id: "w1", pid: 10, title: "Zoom Meeting" },
      { id: "w2", pid: 11, title: "Navegador" },
    ];
    const { user } = await openScreen();
    const picker = screen.getByRole("combobox", { name: "Ventana de la reunión" });
    expect(within(picker).getAllByRole("option").map((option) => option.textContent)).toEqual(["Todo el audio del sistema", "Zoom Meeting", "Navegador"]);
    await user.selectOptions(picker, "Zoom Meeting");
    engine.windows = [{ id: "w2", pid: 11, title: "Navegador" }];
    await user.click(screen.getByRole("button", { name: "Actualizar aplicaciones" }));
    await waitFor(() => expect(picker).toHaveDisplayValue("Ventana cerrada. Elige otra fuente"));
    await user.click(screen.getByRole("switch", { name: "Capturar audio del sistema" }));
    expect(screen.queryByRole("combobox", { name: "Ventana de la reunión" })).toBeNull();
    await user.click(screen.getByRole("switch", { name: "Capturar audio del sistema" }));
    await user.click(startButton());
    expect(shell.calls("start_recording")[0]).toMatchObject({ applicationWindow: "w1" });
    expect(await screen.findByRole("meter", { name: "Audio de la aplicación" })).toBeInTheDocument();
  });

  it("offers the applications playing on the Linux sound server, follows them on focus, and records the chosen one", async () => {
    engine.windows = [
      { id: "app:1", pid: 4100, title: "Zoom" },
      { id: "app:2", pid: 4200, title: "Firefox" },
      { id: "app:3", pid: 4300, title: "Firefox" },
    ];
    const { user, container } = await openScreen();
    const picker = screen.getByRole("combobox", { name: "Aplicación de la reunión" });
    expect(within(picker).getAllByRole("option").map((option) => option.textContent)).toEqual([
      "Todo el audio del sistema",
      "Zoom",
      "Firefox (proceso 4200)",
      "Firefox (proceso 4300)",
    ]);
    expect(picker).toHaveAccessibleDescription(
      "Aparecen las aplicaciones que reproducen audio ahora, como Zoom, Teams o un navegador. Se graba solo el audio de la que elijas; si deja de sonar, se graba todo el audio del sistema hasta que vuelva.",
    );
    await expectAccessible(container);
    await user.selectOptions(picker, "Zoom");

    // The application stops playing: the window regains focus, the list is asked again and the
    // choice stays, shown as closed, even though nothing else plays.
    engine.windows = [];
    await act(async () => {
      window.dispatchEvent(new Event("focus"));
    });
    await waitFor(() => expect(picker).toHaveDisplayValue("Aplicación cerrada. Elige otra fuente"));
    engine.windows = [{ id: "app:1", pid: 4100, title: "Zoom" }];
    await user.click(screen.getByRole("button", { name: "Actualizar aplicaciones" }));
    await waitFor(() => expect(picker).toHaveDisplayValue("Zoom"));

    await user.click(startButton());
    expect(shell.calls("start_recording")[0]).toMatchObject({ includeSystemAudio: true, applicationWindow: "app:1" });
    expect(await screen.findByRole("meter", { name: "Audio de la aplicación" })).toBeInTheDocument();
  });

  it.each([
    ["nothing plays", [], true, null],
    ["the system audio is off", [{ id: "app:1", pid: 4100, title: "Zoom" }], false, null],
  ])("hides the application picker and records the whole output when %s", async (_, windows, includeSystemAudio, sent) => {
    engine.windows = windows;
    const { user } = await openScreen();
    if (windows.length > 0) {
      await user.selectOptions(screen.getByRole("combobox", { name: "Aplicación de la reunión" }), "Zoom");
      await user.click(screen.getByRole("switch", { name: "Capturar audio del sistema" }));
    }
    expect(screen.queryByRole("combobox", { name: "Aplicación de la reunión" })).toBeNull();
    await user.click(startButton());
    expect(shell.calls("start_recording")[0]).toMatchObject({ includeSystemAudio, applicationWindow: sent });
    expect(await screen.findByRole("meter", { name: "Audio del sistema" })).toBeInTheDocument();
  });

  it("shows a failed start in the error style and stays ready to try again", async () => {
    shell.command("start_recording", () => {
      throw { code: "unavailable", message: "No encontramos ningún micrófono conectado." };
    });
    const { user } = await openScreen();
    await user.click(startButton());
    const alert = await screen.findByRole("alert");
    expect(alert).toHaveTextContent("No encontramos ningún micrófono conectado.");
    expect(alert).toHaveAttribute("data-tone", "error");
    expect(startButton()).toBeEnabled();
  });

  it("turns the record button's spinner on only for a start that takes more than a moment", async () => {
    const gate = deferred<void>();
    shell.command("start_recording", async () => {
      await gate.promise;
      return { id: "held", microphone: "USB Microphone", warning: null };
    });
    const { user } = await openScreen();
    const button = startButton();
    const spinner = () => button.querySelector("svg g[transform]");
    await user.click(button);
    expect(button).toBeDisabled();
    expect(spinner()).toBeNull();
    await act(() => new Promise((resolve) => setTimeout(resolve, RECORD_SPINNER_AFTER_MS + 50)));
    expect(spinner()).not.toBeNull();
    await act(async () => gate.resolve());
    const stop = await screen.findByRole("button", { name: "Detener grabación" });
    expect(stop).toBeEnabled();
    expect(stop.querySelector("svg g[transform]")).toBeNull();
  });
});

describe("while recording", () => {
  it("is driven by the keyboard, announces the start and shows the clock, waveform and levels", async () => {
    const { user, container } = await openScreen();
    startButton().focus();
    await user.keyboard("{Enter}");
    const stop = await screen.findByRole("button", { name: "Detener grabación" });
    expect(stop).toHaveFocus();
    expect(screen.getByText("GRABANDO REUNIÓN")).toBeInTheDocument();
    expect(screen.getByText("Grabación en curso.")).toHaveAttribute("role", "status");
    expect(screen.getByRole("heading", { name: "Nivel de entrada" })).toBeInTheDocument();
    expect(screen.getByTestId("active-microphone")).toHaveTextContent("USB Microphone");

    act(() => engine.tick(64.6, 0.2, 0.5, 65.2));
    expect(screen.getByRole("timer")).toHaveTextContent("Tiempo de grabación: 01:05");
    expect(meter("Tu micrófono")).toHaveAttribute("aria-valuenow", "20");
    expect(meter("Audio del sistema")).toHaveAttribute("aria-valuenow", "50");
    expect(meter("Tu micrófono")).toHaveAttribute("aria-valuetext", "20%");
    expect(shown.figures("Tu micrófono")).toBe("20%");
    expect(shown.bar("Tu micrófono")).toBe(20);
    expect(shown.figures("Audio del sistema")).toBe("50%");
    expect(shown.waveform().map(Math.round)).toEqual([8, 11, 17, 18, 24, 24, 26, 26, 26, 26, 26, 22, 20, 15, 13, 6]);
    expect(screen.getByText("Capturando audio en directo. Haz clic en el botón para finalizar.")).toBeInTheDocument();
    await expectAccessible(container);
  });

  it("renders no component for a tick: the clock, the badge's dot, the meters and the drawings follow it on their own", async () => {
    let commits = 0;
    const { user } = await openScreen(
      <Profiler id="screen" onRender={() => void commits++}>
        <RecordingScreen />
      </Profiler>,
    );
    await user.click(startButton());
    await screen.findByRole("button", { name: "Detener grabación" });
    const tick = (seconds: number, microphone: number, system: number) =>
      act(async () => {
        engine.tick(seconds, microphone, system);
        await new Promise((resolve) => setTimeout(resolve, 120));
      });
    await tick(10.1, 0.05, 0.05);
    const settled = commits;
    const heights = new Set<string>();
    for (const [microphone, system] of [
      [0.3, 0.06],
      [0.1, 0.05],
      [0, 0.2],
    ]) {
      await tick(10.3, microphone, system);
      for (const [name, level] of [
        ["Tu micrófono", microphone],
        ["Audio del sistema", system],
      ] as const) {
        const percent = `${Math.round(level * 100)}%`;
        expect(meter(name)).toHaveAttribute("aria-valuenow", String(Math.round(level * 100)));
        expect(meter(name)).toHaveAttribute("aria-valuetext", percent);
        expect(shown.figures(name)).toBe(percent);
        expect(shown.bar(name)).toBe(Math.round(level * 100));
      }
      heights.add(JSON.stringify(shown.waveform()));
    }
    expect(heights.size).toBe(3);
    expect(screen.getByRole("timer")).toHaveTextContent("Tiempo de grabación: 00:10");
    const dot = screen.getByText("GRABANDO REUNIÓN").firstElementChild as HTMLElement;
    expect(dot).toHaveClass("bg-red-500");

    await tick(11.2, 0, 1);
    expect(screen.getByRole("timer")).toHaveTextContent("Tiempo de grabación: 00:11");
    expect(dot).not.toHaveClass("bg-red-500");
    expect(commits).toBe(settled);
  });

  it("warns near the upload's length limit and past it, and keeps recording", async () => {
    const { user } = await openScreen();
    await user.click(startButton());
    await screen.findByRole("button", { name: "Detener grabación" });
    await act(async () => {
      engine.tick(5953);
      await new Promise((resolve) => setTimeout(resolve, 120));
    });
    expect(screen.getByText("Quedan 10:00 para llegar al máximo que se puede subir (1:49:13). Detén la grabación y genera el acta antes de eso.")).toBeInTheDocument();
    await act(async () => {
      engine.tick(6553);
      await new Promise((resolve) => setTimeout(resolve, 120));
    });
    expect(screen.getByText(/^La grabación pasó de 1:49:13 y ya no cabe en una subida\./)).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Detener grabación" })).toBeEnabled();
  });

  it("shows the engine's notices, opens the system's settings from them and lets them be dismissed", async () => {
    const { user } = await openScreen();
    await user.click(startButton());
    await screen.findByRole("button", { name: "Detener grabación" });
    act(() =>
      engine.notice({ source: "microphone", device: "Webcam Microphone", code: "microphone_substituted", message: "USB Microphone dejó de responder. Seguimos con Webcam Microphone.", kind: "warning", settings: true }),
    );
    const banner = screen.getByText("USB Microphone dejó de responder. Seguimos con Webcam Microphone.").closest("[data-tone]") as HTMLElement;
    expect(banner).toHaveAttribute("data-tone", "warning");
    expect(screen.getByTestId("active-microphone")).toHaveTextContent("Webcam Microphone");
    await user.click(within(banner).getByRole("button", { name: "Abrir Ajustes del sistema" }));
    expect(shell.calls("open_privacy_settings")).toHaveLength(1);
    await user.click(within(banner).getByRole("button", { name: "Descartar el aviso" }));
    expect(screen.queryByText(/dejó de responder/)).toBeNull();

    act(() => engine.notice({ source: "system", device: null, code: "output_switched", message: "Seguimos con la salida nueva.", kind: "info", settings: false }));
    const info = screen.getByText("Seguimos con la salida nueva.").closest("[data-tone]") as HTMLElement;
    expect(info).toHaveAttribute("data-tone", "info");
    expect(within(info).queryByRole("button", { name: "Abrir Ajustes del sistema" })).toBeNull();
  });

  it("says when only the microphone records, and greys the system level", async () => {
    engine.nextStart = { warning: "No pudimos capturar el audio del sistema: sin salida", systemAudio: false };
    const { user } = await openScreen();
    await user.click(startButton());
    expect(await screen.findByText("Grabando solo micrófono: No pudimos capturar el audio del sistema: sin salida")).toBeInTheDocument();
    act(() => engine.tick(3, 0.4, 0.9));
    expect(meter("Audio del sistema")).toHaveAttribute("aria-valuenow", "0");
    expect(meter("Audio del sistema")).toHaveAttribute("aria-disabled", "true");
  });

  it("returns to the start with the engine's text when the recording fails", async () => {
    const { user } = await openScreen();
    await user.click(startButton());
    await screen.findByRole("button", { name: "Detener grabación" });
    act(() => engine.fail("La grabación terminó de forma inesperada."));
    expect(await screen.findByRole("alert")).toHaveTextContent("La grabación terminó de forma inesperada.");
    expect(startButton()).toBeInTheDocument();
    expect(await screen.findByText("Sesión interrumpida, audio recuperado")).toBeInTheDocument();
  });
});

describe("the finished recording", () => {
  async function recordAndStop(user: ReturnType<typeof userEvent.setup>) {
    await user.click(startButton());
    await user.click(await screen.findByRole("button", { name: "Detener grabación" }));
    return screen.findByRole("heading", { name: "Grabación completada" });
  }

  it("shows its length and trimmed silence, takes the focus, and offers the generation", async () => {
    engine.recordedSeconds = 3724.6;
    engine.trimmedSeconds = 125;
    const { user, container } = await openScreen();
    const heading = await recordAndStop(user);
    expect(heading).toHaveFocus();
    expect(screen.getByText("Grabación detenida. Lista para procesar.")).toBeInTheDocument();
    expect(heading.parentElement).toHaveTextContent("Duración: 1:02:05. Lista para procesar");
    expect(screen.getByText("Se dejaron fuera 02:05 de silencio.")).toBeInTheDocument();
    expect(screen.getByRole("textbox", { name: "Nombre de la reunión (opcional)" })).toHaveAttribute("placeholder", "Ej. Sincronización semanal de producto");
    expect(screen.getByRole("button", { name: "Generar acta con IA" })).toBeEnabled();
    expect(screen.queryByRole("button", { name: "Iniciar grabación" })).toBeNull();
    await expectAccessible(container);
  });

  it("exports it, and a failed export says why", async () => {
    const { user } = await openScreen();
    await recordAndStop(user);
    const dialog = deferred<boolean>();
    shell.command("save_recording", () => dialog.promise);
    const link = screen.getByRole("button", { name: "Guardar audio MP3 para usarlo después en la web" });
    await user.click(link);
    expect(link).toBeDisabled();
    expect(screen.getByRole("button", { name: "Descartar" })).toBeDisabled();
    await act(async () => dialog.resolve(true));
    const saved = await screen.findByText("Audio guardado como MP3. Puedes subirlo más tarde desde la app web para generar el acta.");
    expect(saved.closest("[data-tone]")).toHaveAttribute("role", "status");

    shell.command("save_recording", () => {
      throw { code: "io", message: "No pudimos guardar el audio: disco lleno" };
    });
    await user.click(link);
    expect(await screen.findByRole("alert")).toHaveTextContent("No pudimos guardar el audio: disco lleno");
    expect(screen.queryByText(/Audio guardado como MP3/)).toBeNull();
  });

  it("is kept for later in the list, or discarded from the store", async () => {
    const { user } = await openScreen();
    await recordAndStop(user);
    await user.type(screen.getByRole("textbox", { name: "Nombre de la reunión (opcional)" }), "Semanal");
    await user.click(screen.getByRole("button", { name: "Dejar para más tarde" }));
    expect(await screen.findByText("Grabaciones sin procesar (1)")).toBeInTheDocument();
    expect(engine.recordings).toHaveLength(1);

    await user.click(screen.getByRole("button", { name: "Procesar" }));
    await screen.findByRole("heading", { name: "Grabación completada" });
    expect(screen.getByRole("textbox", { name: "Nombre de la reunión (opcional)" })).toHaveValue("");
    await user.click(screen.getByRole("button", { name: "Descartar" }));
    await waitFor(() => expect(startButton()).toBeInTheDocument());
    expect(engine.recordings).toEqual([]);
    expect(screen.queryByText(/Grabaciones sin procesar/)).toBeNull();
  });

  it("cannot be generated when it is larger than an upload takes; discard and export stay", async () => {
    // Inside the window the bytes take the native lane, in one piece.
    shell = installFakeShell(installFakeNetwork(), { insideWindow: true });
    engine = installFakeEngine(shell);
    plant("19b-big", 6000, true, true, 52_428_801);
    const { user } = await openScreen();
    await user.click(screen.getByRole("button", { name: "Procesar" }));
    await screen.findByRole("heading", { name: "Grabación completada" });
    expect(screen.getByText(/^Esta grabación pasa de los 50 MB que acepta la subida/).closest("[data-tone]")).toHaveAttribute("data-tone", "warning");
    expect(screen.getByRole("button", { name: "Generar acta con IA" })).toBeDisabled();
    expect(screen.getByRole("button", { name: "Descartar" })).toBeEnabled();
    expect(screen.getByRole("button", { name: "Guardar audio MP3 para usarlo después en la web" })).toBeEnabled();
  });
});

describe("unprocessed recordings", () => {
  it("lists each with its date, length and kind, and processes, exports and discards them", async () => {
    plant("19b-1", 65.4, true, true);
    plant("19b-2", 3725, true, false);
    plant("19b-3", 12.5, false, true);
    const { user, container } = await openScreen();
    expect(screen.getByRole("heading", { name: "Grabaciones sin procesar (3)" })).toBeInTheDocument();
    const rows = screen.getAllByRole("listitem");
    const date = new Intl.DateTimeFormat("es-CO", { day: "numeric", month: "short", hour: "2-digit", minute: "2-digit" }).format(Date.UTC(2026, 2, 9, 15, 4));
    expect(rows.map((row) => row.textContent)).toEqual([
      `${date}, 01:05Micrófono y audio del sistemaProcesar`,
      `${date}, 1:02:05Solo micrófonoProcesar`,
      `${date}, 00:13Sesión interrumpida, audio recuperadoProcesar`,
    ]);
    await expectAccessible(container);

    const dialog = deferred<boolean>();
    shell.command("save_recording", () => dialog.promise);
    await user.click(within(rows[1]).getByRole("button", { name: "Guardar audio MP3" }));
    for (const name of ["Procesar", "Guardar audio MP3", "Descartar la grabación"]) expect(within(rows[1]).getByRole("button", { name })).toBeDisabled();
    expect(within(rows[0]).getByRole("button", { name: "Procesar" })).toBeEnabled();
    expect(within(rows[0]).getByRole("button", { name: "Guardar audio MP3" })).toBeDisabled();
    await act(async () => dialog.resolve(false));
    await waitFor(() => expect(within(rows[1]).getByRole("button", { name: "Guardar audio MP3" })).toBeEnabled());
    expect(screen.queryByText(/Audio guardado como MP3/)).toBeNull();

    await user.click(within(rows[2]).getByRole("button", { name: "Descartar la grabación" }));
    expect(await screen.findByRole("heading", { name: "Grabaciones sin procesar (2)" })).toBeInTheDocument();
    expect(shell.calls("discard_recording")).toEqual([{ id: "19b-3" }]);

    await user.click(within(screen.getAllByRole("listitem")[0]).getByRole("button", { name: "Procesar" }));
    const heading = await screen.findByRole("heading", { name: "Grabación completada" });
    expect(heading.parentElement).toHaveTextContent("Duración: 01:05");
    expect(screen.queryByText(/Grabaciones sin procesar/)).toBeNull();
  });
});
