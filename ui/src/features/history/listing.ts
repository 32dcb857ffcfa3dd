// How the history lists minutes: search, source filter and counts, badges, the relative day and
// the date. Pure functions of the list, the screen's choices and the current time.
import type { Acta } from "./api";

export type SourceFilter = "all" | "audio" | "extension" | "whatsapp";
export type Source = "web_audio" | "extension" | "whatsapp" | "web_text";

export const sourceLabels: Record<Source, string> = {
  web_audio: "Grabación",
  extension: "Extensión",
  whatsapp: "WhatsApp",
  web_text: "Texto",
};

/** The badge a source shows; a missing or unknown source shows as a recording. */
export function sourceOf(acta: Acta): Source {
  const source = acta.source ?? "";
  return source in sourceLabels ? (source as Source) : "web_audio";
}

/**
 * Title or AI model contains the search (Unicode lower-casing, the search as typed); a blank
 * search matches everything.
 */
export function matchesSearch(acta: Acta, search: string): boolean {
  if (search.trim() === "") return true;
  const needle = search.toLowerCase();
  if ((acta.title ?? "").toLowerCase().includes(needle)) return true;
  return typeof acta.modelUsed === "string" && acta.modelUsed.toLowerCase().includes(needle);
}

/**
 * "Grabaciones" holds what shows the "Grabación" badge (no source, "web_audio" or an unknown
 * one), and its chip counts exactly those rows; "Texto" minutes show under "Todas" only.
 */
export function matchesSource(acta: Acta, filter: SourceFilter): boolean {
  const source = sourceOf(acta);
  if (filter === "all") return true;
  if (filter === "audio") return source === "web_audio";
  return source === filter;
}

export function visibleActas(actas: readonly Acta[], search: string, filter: SourceFilter): Acta[] {
  return actas.filter((acta) => matchesSearch(acta, search) && matchesSource(acta, filter));
}

export function filterCounts(actas: readonly Acta[]): Record<SourceFilter, number> {
  const count = (filter: SourceFilter) => actas.filter((acta) => matchesSource(acta, filter)).length;
  return { all: actas.length, audio: count("audio"), extension: count("extension"), whatsapp: count("whatsapp") };
}

const DAY_MS = 24 * 60 * 60 * 1000;

/** Midnight of the local calendar day, as a day number (DST-safe). */
function dayNumber(date: Date): number {
  return Math.round(Date.UTC(date.getFullYear(), date.getMonth(), date.getDate()) / DAY_MS);
}

/** "Hoy" on the same local calendar day, "Ayer" on the one before, else nothing. */
export function relativeDay(createdAt: string, now: Date): "Hoy" | "Ayer" | null {
  const created = new Date(createdAt);
  if (Number.isNaN(created.getTime())) return null;
  const days = dayNumber(now) - dayNumber(created);
  return days === 0 ? "Hoy" : days === 1 ? "Ayer" : null;
}

const dateFormat = new Intl.DateTimeFormat("es-CO", { day: "numeric", month: "short", year: "numeric", hour: "2-digit", minute: "2-digit" });

/** The row's date in es-CO; empty for a date that does not read. */
export function formatActaDate(createdAt: string): string {
  const created = new Date(createdAt);
  return Number.isNaN(created.getTime()) ? "" : dateFormat.format(created);
}

export const UNTITLED = "Acta de Reunión";
