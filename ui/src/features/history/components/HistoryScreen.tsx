// The "Mis actas" tab: search, source chips with counts, and the rows that open minutes in the
// system browser. The search and the chosen chip live only while the tab is shown.
import { useMemo, useState, type ReactNode } from "react";
import { ExternalLink, FileText, Loader2, MessageCircle, Mic, Puzzle, RefreshCw, Search, Sparkles, X, type LucideIcon } from "lucide-react";
import type { Acta } from "../api";
import {
  filterCounts,
  formatActaDate,
  relativeDay,
  sourceLabels,
  sourceOf,
  UNTITLED,
  visibleActas,
  type Source,
  type SourceFilter,
} from "../listing";

export interface HistoryScreenProps {
  actas: Acta[];
  loading: boolean;
  error: string | null;
  onRefresh: () => void;
  onOpenActa: (id: string) => void;
  /** The current time, for the relative-day chips (tests pass a fixed one). */
  now?: () => Date;
}

const FOCUS =
  "focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-brand focus-visible:ring-offset-2 focus-visible:ring-offset-slate-50 dark:focus-visible:ring-brand-light dark:focus-visible:ring-offset-[#0a0f1c]";

const badgeLooks: Record<Source, { icon: LucideIcon; className: string }> = {
  web_audio: { icon: Mic, className: "bg-brand-tint text-brand-strong dark:bg-brand/20 dark:text-brand-light" },
  extension: { icon: Puzzle, className: "bg-sky-100 text-sky-800 dark:bg-sky-500/15 dark:text-sky-300" },
  whatsapp: { icon: MessageCircle, className: "bg-emerald-100 text-emerald-800 dark:bg-emerald-500/15 dark:text-emerald-300" },
  web_text: { icon: FileText, className: "bg-amber-100 text-amber-800 dark:bg-amber-500/15 dark:text-amber-300" },
};

const chips: Array<{ filter: SourceFilter; label: string; icon?: LucideIcon }> = [
  { filter: "all", label: "Todas" },
  { filter: "audio", label: "Grabaciones", icon: Mic },
  { filter: "extension", label: "Extensión" },
  { filter: "whatsapp", label: "WhatsApp" },
];

function SourceBadge({ acta }: { acta: Acta }) {
  const source = sourceOf(acta);
  const { icon: Icon, className } = badgeLooks[source];
  return (
    <span className={`inline-flex items-center gap-1 rounded-md px-1.5 py-0.5 text-[11px] font-semibold ${className}`}>
      <Icon className="h-3 w-3" aria-hidden="true" />
      {sourceLabels[source]}
    </span>
  );
}

function ActaRow({ acta, now, onOpen }: { acta: Acta; now: Date; onOpen: (id: string) => void }) {
  const title = acta.title && acta.title.trim() !== "" ? acta.title : UNTITLED;
  const day = relativeDay(acta.createdAt, now);
  return (
    <li>
      <button
        type="button"
        onClick={() => onOpen(acta.id)}
        className="group flex w-full items-center gap-4 rounded-2xl border border-slate-200 bg-white px-4 py-3.5 text-left shadow-sm transition hover:border-brand/50 hover:shadow focus:outline-none focus-visible:ring-2 focus-visible:ring-brand dark:border-slate-800 dark:bg-slate-900/60 dark:hover:border-brand-light/50"
      >
        <span className="flex h-10 w-10 shrink-0 items-center justify-center rounded-xl bg-slate-100 text-slate-500 dark:bg-slate-800 dark:text-slate-300">
          <FileText className="h-5 w-5" aria-hidden="true" />
        </span>
        <span className="min-w-0 flex-1">
          <span className="block truncate text-sm font-semibold text-slate-900 dark:text-slate-100" data-testid="acta-title">
            {title}
          </span>
          <span className="mt-1 flex flex-wrap items-center gap-2 text-xs text-slate-500 dark:text-slate-400">
            <SourceBadge acta={acta} />
            {day ? (
              <span data-testid="relative-day" className="rounded-md bg-slate-900 px-1.5 py-0.5 text-[11px] font-semibold text-white dark:bg-slate-100 dark:text-slate-900">
                {day}
              </span>
            ) : null}
            {acta.modelUsed ? (
              <span className="inline-flex items-center gap-1">
                <Sparkles className="h-3 w-3" aria-hidden="true" />
                {acta.modelUsed}
              </span>
            ) : null}
            <span data-testid="acta-date">{formatActaDate(acta.createdAt)}</span>
          </span>
        </span>
        <ExternalLink className="h-4 w-4 shrink-0 text-slate-400 transition group-hover:text-brand dark:group-hover:text-brand-light" aria-hidden="true" />
        <span className="sr-only">(se abre en el navegador)</span>
      </button>
    </li>
  );
}

function EmptyBlock({ heading, line, children }: { heading: string; line: string; children?: ReactNode }) {
  return (
    <div className="flex flex-col items-center gap-3 rounded-2xl border border-dashed border-slate-300 px-6 py-14 text-center dark:border-slate-700">
      <span className="flex h-12 w-12 items-center justify-center rounded-2xl bg-brand-tint text-brand-fill dark:bg-brand/20 dark:text-brand-light">
        <FileText className="h-6 w-6" aria-hidden="true" />
      </span>
      <h2 className="text-base font-semibold text-slate-900 dark:text-slate-100">{heading}</h2>
      <p className="max-w-md text-sm text-slate-500 dark:text-slate-400">{line}</p>
      {children}
    </div>
  );
}

export function HistoryScreen({ actas, loading, error, onRefresh, onOpenActa, now = () => new Date() }: HistoryScreenProps) {
  const [search, setSearch] = useState("");
  const [filter, setFilter] = useState<SourceFilter>("all");
  const counts = useMemo(() => filterCounts(actas), [actas]);
  const shown = useMemo(() => visibleActas(actas, search, filter), [actas, search, filter]);
  const current = now();
  const settled = !loading && !error;

  return (
    <div className="mx-auto flex max-w-4xl flex-col gap-5 p-6">
      <div className="flex items-center gap-3">
        <div className="relative flex-1">
          <Search className="pointer-events-none absolute left-3 top-1/2 h-4 w-4 -translate-y-1/2 text-slate-400" aria-hidden="true" />
          <input
            type="search"
            value={search}
            onChange={(event) => setSearch(event.target.value)}
            placeholder="Buscar por título o modelo de IA..."
            aria-label="Buscar actas"
            className="w-full rounded-xl border border-slate-200 bg-white py-2.5 pl-9 pr-9 text-sm text-slate-900 placeholder:text-slate-400 focus:border-brand focus:outline-none focus:ring-2 focus:ring-brand/30 dark:border-slate-700 dark:bg-slate-900 dark:text-slate-100 [&::-webkit-search-cancel-button]:hidden"
          />
          {search !== "" ? (
            <button
              type="button"
              onClick={() => setSearch("")}
              aria-label="Borrar la búsqueda"
              className={`absolute right-2 top-1/2 -translate-y-1/2 rounded-md p-1 text-slate-400 hover:bg-slate-100 hover:text-slate-700 dark:hover:bg-slate-800 dark:hover:text-slate-200 ${FOCUS}`}
            >
              <X className="h-4 w-4" aria-hidden="true" />
            </button>
          ) : null}
        </div>
        <button
          type="button"
          onClick={onRefresh}
          disabled={loading}
          className={`inline-flex shrink-0 items-center gap-2 whitespace-nowrap rounded-xl border border-slate-200 bg-white px-3.5 py-2.5 text-sm font-semibold text-slate-700 transition hover:bg-slate-50 disabled:cursor-not-allowed disabled:opacity-60 dark:border-slate-700 dark:bg-slate-900 dark:text-slate-200 dark:hover:bg-slate-800 ${FOCUS}`}
        >
          {loading ? (
            <Loader2 className="h-4 w-4 animate-spin" aria-hidden="true" data-testid="refresh-spinner" />
          ) : (
            <RefreshCw className="h-4 w-4" aria-hidden="true" />
          )}
          Actualizar
        </button>
      </div>

      <div role="group" aria-label="Filtrar por origen" className="flex flex-wrap gap-2">
        {chips.map(({ filter: value, label, icon: Icon }) => {
          const chosen = filter === value;
          return (
            <button
              key={value}
              type="button"
              aria-pressed={chosen}
              onClick={() => setFilter(value)}
              className={
                `inline-flex items-center gap-1.5 whitespace-nowrap rounded-full border px-3 py-1.5 text-xs font-semibold transition ${FOCUS} ` +
                (chosen
                  ? "border-brand-fill bg-brand-fill text-white"
                  : "border-slate-200 bg-white text-slate-600 hover:border-slate-300 dark:border-slate-700 dark:bg-slate-900 dark:text-slate-300 dark:hover:border-slate-600")
              }
            >
              {Icon ? <Icon className="h-3.5 w-3.5" aria-hidden="true" /> : null}
              {label}
              <span className={`rounded-full px-1.5 text-[11px] ${chosen ? "bg-white/25" : "bg-slate-100 dark:bg-slate-800"}`}>{counts[value]}</span>
            </button>
          );
        })}
      </div>

      {error ? (
        <p role="alert" className="rounded-xl border border-red-200 bg-red-50 px-4 py-3 text-sm text-red-700 dark:border-red-500/30 dark:bg-red-500/10 dark:text-red-300">
          {error}
        </p>
      ) : null}

      {loading && actas.length === 0 ? (
        <p role="status" className="flex items-center justify-center gap-2 py-14 text-sm text-slate-500 dark:text-slate-400">
          <Loader2 className="h-4 w-4 animate-spin" aria-hidden="true" />
          Cargando tus actas...
        </p>
      ) : null}

      {settled && actas.length === 0 ? (
        <EmptyBlock
          heading="Aún no tienes actas registradas"
          line={'Inicia tu primera grabación desde la pestaña "Grabar reunión" y el asistente generará tu resumen automáticamente.'}
        />
      ) : null}

      {settled && actas.length > 0 && shown.length === 0 ? (
        <EmptyBlock heading="No se encontraron actas" line="Intenta con otro término o limpia los filtros activos.">
          <button
            type="button"
            onClick={() => {
              setSearch("");
              setFilter("all");
            }}
            className={`mt-1 rounded-xl bg-brand-fill px-4 py-2 text-sm font-semibold text-white transition hover:bg-brand-strong ${FOCUS}`}
          >
            Limpiar filtros
          </button>
        </EmptyBlock>
      ) : null}

      {shown.length > 0 ? (
        <ul className="flex flex-col gap-2.5" aria-label="Actas">
          {shown.map((acta) => (
            <ActaRow key={acta.id} acta={acta} now={current} onOpen={onOpenActa} />
          ))}
        </ul>
      ) : null}
    </div>
  );
}
