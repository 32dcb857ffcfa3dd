import { describe, expect, it } from "vitest";
import type { Acta } from "./api";
import { filterCounts, formatActaDate, matchesSearch, relativeDay, sourceOf, visibleActas, type SourceFilter } from "./listing";

// Local time is America/Bogota (UTC−5) in every run (vite.config.ts).
const acta = (fields: Partial<Acta>): Acta => ({ id: fields.id ?? "a", createdAt: "2026-03-10T08:00:00-05:00", ...fields });

describe("search", () => {
  const items = [
    acta({ id: "comite", title: "Comité de Ética", modelUsed: "Claude Sonnet" }),
    acta({ id: "ventas", title: "Ventas semana 12" }),
    acta({ id: "untitled", title: null, modelUsed: "GPT-4o" }),
    acta({ id: "ÁREA", title: "ÁREA TÉCNICA" }),
  ];
  it.each([
    ["", ["comite", "ventas", "untitled", "ÁREA"]],
    ["   ", ["comite", "ventas", "untitled", "ÁREA"]],
    ["ética", ["comite"]],
    ["área téc", ["ÁREA"]],
    ["sonnet", ["comite"]],
    ["gpt", ["untitled"]],
    ["12 ", []],
    [" ventas", []],
    ["Acta de Reunión", []],
  ])("%j finds %j", (search, ids) => {
    expect(items.filter((item) => matchesSearch(item, search)).map((item) => item.id)).toEqual(ids);
  });
});

describe("source chips", () => {
  const items = [
    acta({ id: "audio", source: "web_audio" }),
    acta({ id: "none" }),
    acta({ id: "null", source: null }),
    acta({ id: "ext", source: "extension" }),
    acta({ id: "wa", source: "whatsapp" }),
    acta({ id: "text", source: "web_text" }),
    acta({ id: "odd", source: "zoom_bot" }),
  ];

  it.each([
    ["all", ["audio", "none", "null", "ext", "wa", "text", "odd"]],
    ["audio", ["audio", "none", "null", "odd"]],
    ["extension", ["ext"]],
    ["whatsapp", ["wa"]],
  ] as Array<[SourceFilter, string[]]>)("%s shows %j and its chip counts exactly those", (filter, ids) => {
    expect(visibleActas(items, "", filter).map((item) => item.id)).toEqual(ids);
    expect(filterCounts(items)[filter]).toBe(ids.length);
  });

  it("shows unknown and missing sources with the recording badge", () => {
    expect(items.map(sourceOf)).toEqual(["web_audio", "web_audio", "web_audio", "extension", "whatsapp", "web_text", "web_audio"]);
  });
});

describe("relative day, by local calendar day", () => {
  it.each([
    ["same day, earlier", "2026-03-10T15:00:00-05:00", "2026-03-10T08:00:00-05:00", "Hoy"],
    ["same day, a few minutes ahead (clock skew)", "2026-03-10T15:00:00-05:00", "2026-03-10T15:03:00-05:00", "Hoy"],
    ["23 h ago, previous day", "2026-03-10T15:00:00-05:00", "2026-03-09T16:00:00-05:00", "Ayer"],
    ["40 h ago, previous day", "2026-03-10T22:00:00-05:00", "2026-03-09T06:00:00-05:00", "Ayer"],
    ["30 h ago, two days back", "2026-03-10T05:00:00-05:00", "2026-03-08T23:00:00-05:00", null],
    ["47 h ago, two days back", "2026-03-10T22:00:00-05:00", "2026-03-08T23:00:00-05:00", null],
    ["20 h ago across a month", "2026-04-01T16:00:00-05:00", "2026-03-31T20:00:00-05:00", "Ayer"],
    ["46.5 h ago across a month, previous day", "2026-04-01T23:00:00-05:00", "2026-03-31T00:30:00-05:00", "Ayer"],
    ["across a year", "2026-01-01T00:10:00-05:00", "2025-12-31T23:50:00-05:00", "Ayer"],
    ["a UTC time that is the previous local day", "2026-03-10T09:00:00-05:00", "2026-03-10T03:00:00Z", "Ayer"],
    ["a week ago", "2026-03-10T09:00:00-05:00", "2026-03-03T09:00:00-05:00", null],
    ["a date that does not read", "2026-03-10T09:00:00-05:00", "ayer por la tarde", null],
  ])("%s", (_case, now, createdAt, expected) => {
    expect(relativeDay(createdAt, new Date(now))).toBe(expected);
  });
});

describe("date of a row", () => {
  it.each([
    ["2026-03-01T20:05:00-05:00", "1 de mar de 2026, 08:05 p. m."],
    ["2026-12-24T09:30:00Z", "24 de dic de 2026, 04:30 a. m."],
    ["no es una fecha", ""],
  ])("%s reads %j", (createdAt, text) => {
    expect(formatActaDate(createdAt).replace(/\s/g, " ")).toBe(text);
  });
});
