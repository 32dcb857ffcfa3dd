import { describe, expect, it } from "vitest";
import {
  audioName,
  deriveTitle,
  extensionOf,
  LONGEST_UPLOADABLE_SECONDS,
  objectPath,
  shownPhase,
  stepStates,
} from "./rules";

describe("shown phase of an active job", () => {
  it.each([
    [{ status: "queued" }, "queued"],
    [{ status: "queued", phase: "redaccion" }, "processing"],
    [{ status: "queued", phase: "redaccion-reintento" }, "processing"],
    [{ status: "processing", kind: "texto", phase: "transcripcion" }, "processing"],
    [{ status: "processing", kind: "audio", outputMode: "transcripcion", phase: "redaccion" }, "transcribing"],
    [{ status: "processing", kind: "audio", outputMode: "acta", phase: "redaccion" }, "processing"],
    [{ status: "processing", kind: "audio", outputMode: "acta", phase: "transcripcion" }, "transcribing"],
    [{ status: "processing", kind: "audio", outputMode: "acta" }, "transcribing"],
  ])("%j shows %s", (job, phase) => {
    expect(shownPhase({ id: "j", ...job })).toBe(phase);
  });

  it("marks the steps below the phase's step done, its own current, the later ones pending", () => {
    expect(stepStates("uploading")).toEqual(["current", "pending", "pending", "pending"]);
    expect(stepStates("queued")).toEqual(["current", "pending", "pending", "pending"]);
    expect(stepStates("processing")).toEqual(["done", "done", "current", "pending"]);
    expect(stepStates("saving")).toEqual(["done", "done", "done", "current"]);
  });
});

describe("names", () => {
  it.each([
    ["Comité", "Comité.mp3"],
    ["Comité.mp3", "Comité.mp3"],
    ["  Comité  ", "Comité.mp3"],
    ["", "Grabación de escritorio.mp3"],
    [" \u00a0\t", "Grabación de escritorio.mp3"],
    ["notas.MP3", "notas.MP3.mp3"],
  ])("the title %j sends the audio name %j", (title, name) => {
    expect(audioName(title, "mp3")).toBe(name);
  });

  it.each([
    ["audio/mpeg", "mp3"],
    ["audio/mp3", "mp3"],
    ["audio/mp4", "m4a"],
    ["audio/ogg; codecs=opus", "ogg"],
    ["audio/webm", "webm"],
    ["audio/wav", "webm"],
  ])("the type %s uploads as .%s", (type, extension) => {
    expect(extensionOf(type)).toBe(extension);
  });

  it("puts the object under the user's folder with the time and a fresh v4 id", () => {
    const path = objectPath("user-7", "mp3", 1765800000123);
    expect(path).toMatch(/^audio-temp\/user-7\/1765800000123-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\.mp3$/);
    expect(objectPath("user-7", "mp3", 1)).not.toBe(objectPath("user-7", "mp3", 1));
  });

  it("allows 6,553 s of recording at the assumed rate", () => {
    expect(LONGEST_UPLOADABLE_SECONDS).toBe(6553);
  });
});

describe("title of the minutes", () => {
  it.each([
    ["# Acta del comité\n\nTexto", "", "Acta del comité"],
    ["Intro\n\n# Acta del comité  \nTexto", "", "Acta del comité"],
    ["## Resumen\n\nTexto", "", "Resumen"],
    ["## Resumen\n# Principal", "", "Principal"],
    ["#\n\nTítulo en la línea siguiente", "", "Título en la línea siguiente"],
    ["###\nTexto", "Comité", "Comité"],
    ["###", "", "Acta de reunión"],
    ["   \n\n  Sin encabezado  \nmás", "Comité", "Sin encabezado"],
    ["#Pegado", "", "Pegado"],
    ["\u3000# Acta con espacio ideográfico\u3000", "", "Acta con espacio ideográfico"],
  ])("%j with the typed title %j gives %j", (markdown, typed, title) => {
    expect(deriveTitle(markdown, typed)).toBe(title);
  });

  it("cuts a long heading to 500 code units without splitting a character in two", () => {
    expect(deriveTitle(`# ${"a".repeat(600)}`, "")).toBe("a".repeat(500));
    const emoji = `# ${"a".repeat(499)}😀 y más`;
    expect(deriveTitle(emoji, "")).toBe("a".repeat(499));
  });
});
