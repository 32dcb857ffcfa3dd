// The history holder on the real request frame (the web API answers from its fake at the
// network's edge) and the screen as a user meets it.
import { act, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { deferred, installEdges, json, resetEdges, signInAs, type Edges, type FakeUser } from "../../testing";
import type { Acta } from "./api";
import { HistoryScreen, type HistoryScreenProps } from "./components/HistoryScreen";
import { LOAD_FAILED_TEXT, MinutesHistory } from "./MinutesHistory";

let edges: Edges;
let user: FakeUser;

beforeEach(async () => {
  edges = installEdges();
  user = await signInAs(edges, "ada@example.test");
});
afterEach(async () => {
  await resetEdges();
  vi.unstubAllGlobals();
});

const settle = () => act(() => new Promise((resolve) => setTimeout(resolve, 0)));
const addActa = (title: string, fields: Partial<(typeof edges.minutes.actas)[number]> = {}) =>
  edges.minutes.actas.unshift({ id: `acta-${title}`, userId: user.id, title, content: "", source: "web_audio", modelUsed: null, generationJobId: null, createdAt: "2026-03-10T08:00:00-05:00", ...fields });
const titles = (history: MinutesHistory) => history.get().actas.map((acta) => acta.title);

describe("MinutesHistory", () => {
  it("loads when the session begins, refreshes on request and empties when it ends", async () => {
    addActa("Primera");
    const history = new MinutesHistory();
    history.setEnabled(true);
    expect(history.get().loading).toBe(true);
    await settle();
    expect(history.get()).toMatchObject({ loading: false, error: null });
    expect(titles(history)).toEqual(["Primera"]);
    expect(edges.network.sentTo(edges.minutes.routes.actas)[0].url.search).toBe("?limit=50");

    addActa("Segunda");
    await history.refresh();
    expect(titles(history)).toEqual(["Segunda", "Primera"]);

    history.setEnabled(false);
    expect(history.get()).toEqual({ actas: [], loading: false, error: null });
    const before = edges.network.sentTo(edges.minutes.routes.actas).length;
    await history.refresh();
    expect(edges.network.sentTo(edges.minutes.routes.actas)).toHaveLength(before);
  });

  it.each([
    ["the service's error", () => json({ error: "Sesión vencida" }, 401), "Sesión vencida"],
    ["a bare status", () => json({}, 502), "La solicitud falló con estado 502"],
    ["no answer", () => Promise.reject("sin red"), LOAD_FAILED_TEXT],
  ])("a failed refresh shows %s and keeps the list; the next success clears it", async (_case, answer, text) => {
    addActa("Primera");
    const history = new MinutesHistory();
    history.setEnabled(true);
    await settle();
    edges.network.answerNext("GET", edges.minutes.routes.actas, answer);
    await history.refresh();
    expect(history.get()).toMatchObject({ loading: false, error: text });
    expect(titles(history)).toEqual(["Primera"]);
    await history.refresh();
    expect(history.get().error).toBeNull();
  });

  it("drops a list that arrives after sign-out", async () => {
    addActa("Privada");
    const held = deferred<Response>();
    edges.network.answerNext("GET", edges.minutes.routes.actas, held.promise);
    const history = new MinutesHistory();
    history.setEnabled(true);
    history.setEnabled(false);
    held.resolve(json([{ id: "x", title: "Privada", createdAt: "2026-03-10T08:00:00Z" }]));
    await settle();
    expect(history.get()).toEqual({ actas: [], loading: false, error: null });
  });

  it("keeps the newest list when refreshes overlap, and loads until the last one ends", async () => {
    addActa("Vieja");
    const slow = deferred<Response>();
    edges.network.answerNext("GET", edges.minutes.routes.actas, slow.promise);
    const history = new MinutesHistory();
    history.setEnabled(true); // the button's refresh, slow to answer
    addActa("Recién guardada");
    await history.refresh(); // the refresh after a save
    expect(titles(history)).toEqual(["Recién guardada", "Vieja"]);
    expect(history.get().loading).toBe(true);
    slow.resolve(json([{ id: "acta-Vieja", title: "Vieja", createdAt: "2026-03-10T08:00:00Z" }]));
    await settle();
    expect(titles(history)).toEqual(["Recién guardada", "Vieja"]);
    expect(history.get().loading).toBe(false);
  });
});

const NOW = new Date("2026-03-10T15:00:00-05:00");
const rows: Acta[] = [
  { id: "a1", title: "Comité de Ética", source: "web_audio", modelUsed: "Claude Sonnet", createdAt: "2026-03-10T09:00:00-05:00" },
  { id: "a2", title: "", source: "extension", modelUsed: "GPT-4o", createdAt: "2026-03-09T18:00:00-05:00" },
  { id: "a3", title: "Chat con proveedores", source: "whatsapp", createdAt: "2026-03-01T10:00:00-05:00" },
  { id: "a4", title: "Notas pegadas", source: "web_text", createdAt: "2026-03-01T11:00:00-05:00" },
];

function showScreen(props: Partial<HistoryScreenProps> = {}) {
  const handlers = { onRefresh: vi.fn(), onOpenActa: vi.fn() };
  const view = render(<HistoryScreen actas={rows} loading={false} error={null} now={() => NOW} {...handlers} {...props} />);
  return { ...handlers, ...view };
}
const rowButtons = () => within(screen.getByRole("list", { name: "Actas" })).getAllByRole("button");
const chip = (name: RegExp) => screen.getByRole("button", { name });

describe("HistoryScreen", () => {
  it("shows each row with its title, badge, day chip, model and es-CO date", () => {
    showScreen();
    const [first, second, third, fourth] = rowButtons();
    expect(first).toHaveTextContent("Comité de Ética");
    expect(within(first).getByText("Grabación")).toBeInTheDocument();
    expect(within(first).getByTestId("relative-day")).toHaveTextContent("Hoy");
    expect(within(first).getByText("Claude Sonnet")).toBeInTheDocument();
    expect(within(first).getByTestId("acta-date").textContent?.replace(/\s/g, " ")).toBe("10 de mar de 2026, 09:00 a. m.");
    expect(within(second).getByTestId("acta-title")).toHaveTextContent("Acta de Reunión");
    expect(within(second).getByText("Extensión")).toBeInTheDocument();
    expect(within(second).getByTestId("relative-day")).toHaveTextContent("Ayer");
    expect(within(third).getByText("WhatsApp")).toBeInTheDocument();
    expect(within(third).queryByTestId("relative-day")).toBeNull();
    expect(within(fourth).getByText("Texto")).toBeInTheDocument();
  });

  it("narrows by search and chip, counts per chip, and clears both", async () => {
    const user = userEvent.setup();
    showScreen();
    expect(chip(/^Todas/)).toHaveTextContent("Todas4");
    expect(chip(/^Grabaciones/)).toHaveTextContent("Grabaciones1");
    expect(chip(/^Extensión/)).toHaveTextContent("Extensión1");
    expect(chip(/^WhatsApp/)).toHaveTextContent("WhatsApp1");

    await user.click(chip(/^Extensión/));
    expect(chip(/^Extensión/)).toHaveAttribute("aria-pressed", "true");
    expect(rowButtons()).toHaveLength(1);
    await user.type(screen.getByRole("searchbox", { name: "Buscar actas" }), "gpt");
    expect(rowButtons()).toHaveLength(1);
    await user.click(screen.getByRole("button", { name: "Borrar la búsqueda" }));
    await user.type(screen.getByRole("searchbox", { name: "Buscar actas" }), "comité");
    expect(screen.getByText("No se encontraron actas")).toBeInTheDocument();
    expect(screen.getByText("Intenta con otro término o limpia los filtros activos.")).toBeInTheDocument();
    await user.click(screen.getByRole("button", { name: "Limpiar filtros" }));
    expect(screen.getByRole("searchbox", { name: "Buscar actas" })).toHaveValue("");
    expect(chip(/^Todas/)).toHaveAttribute("aria-pressed", "true");
    expect(rowButtons()).toHaveLength(4);
  });

  it("opens a row's minutes by click, Enter and Space, reaching rows with the keyboard", async () => {
    const user = userEvent.setup();
    const { onOpenActa } = showScreen();
    await user.click(rowButtons()[2]);
    rowButtons()[0].focus();
    await user.keyboard("{Enter}");
    await user.tab();
    expect(rowButtons()[1]).toHaveFocus();
    await user.keyboard(" ");
    expect(onOpenActa.mock.calls).toEqual([["a3"], ["a1"], ["a2"]]);
  });

  it("shows the empty history, also with a search typed, and only the loading line while the first list loads", async () => {
    const user = userEvent.setup();
    const { rerender, onRefresh, onOpenActa } = showScreen({ actas: [] });
    expect(screen.getByText("Aún no tienes actas registradas")).toBeInTheDocument();
    expect(screen.getByText('Inicia tu primera grabación desde la pestaña "Grabar reunión" y el asistente generará tu resumen automáticamente.')).toBeInTheDocument();
    await user.type(screen.getByRole("searchbox", { name: "Buscar actas" }), "x");
    expect(screen.getByText("Aún no tienes actas registradas")).toBeInTheDocument();
    expect(screen.queryByText("No se encontraron actas")).toBeNull();

    rerender(<HistoryScreen actas={[]} loading error={null} now={() => NOW} onRefresh={onRefresh} onOpenActa={onOpenActa} />);
    expect(screen.queryByText("Aún no tienes actas registradas")).toBeNull();
    expect(screen.getByRole("status")).toHaveTextContent("Cargando tus actas...");
  });

  it("keeps the rows while refreshing, with the button disabled and spinning, and shows an error above them", async () => {
    const user = userEvent.setup();
    const { rerender, onRefresh, onOpenActa } = showScreen({ loading: true });
    const refresh = screen.getByRole("button", { name: "Actualizar" });
    expect(refresh).toBeDisabled();
    expect(within(refresh).getByTestId("refresh-spinner")).toBeInTheDocument();
    expect(screen.queryByText("Cargando tus actas...")).toBeNull(); // the rows loaded stay instead
    await user.click(refresh);
    expect(onRefresh).not.toHaveBeenCalled();
    expect(rowButtons()).toHaveLength(4);

    rerender(<HistoryScreen actas={rows} loading={false} error="Sesión vencida" now={() => NOW} onRefresh={onRefresh} onOpenActa={onOpenActa} />);
    expect(screen.getByRole("alert")).toHaveTextContent("Sesión vencida");
    expect(rowButtons()).toHaveLength(4);
    await user.click(screen.getByRole("button", { name: "Actualizar" }));
    expect(onRefresh).toHaveBeenCalledTimes(1);
  });
});
