// The capture choices shown before a recording: microphone, system audio and, where the system
// audio can be taken from one application, the window (or, on Linux, the application) whose audio
// to take.
import type { ReactNode } from "react";
import { ChevronDown } from "lucide-react";
import type { AudioWindow, InputDevice } from "../../../lib/bridge";
import { FOCUS, LINK_BUTTON } from "./parts";

// Drawn by the page, not by the toolkit, so that it follows the page's theme.
const SELECT =
  "w-full appearance-none rounded-xl border border-slate-300 bg-white py-2.5 pl-3 pr-9 text-sm text-slate-800 disabled:opacity-60 dark:border-slate-700 dark:bg-slate-900 dark:text-slate-100 " +
  FOCUS;

function SelectBox({ children }: { children: ReactNode }) {
  return (
    <div className="relative mt-2">
      {children}
      <ChevronDown className="pointer-events-none absolute right-3 top-1/2 h-4 w-4 -translate-y-1/2 text-slate-500 dark:text-slate-400" aria-hidden="true" />
    </div>
  );
}
const LABEL = "text-sm font-medium text-slate-800 dark:text-slate-100";
const HELP = "mt-1.5 text-xs leading-relaxed text-slate-500 dark:text-slate-400";

export function MicrophonePicker({
  devices,
  microphone,
  onChange,
  disabled = false,
}: {
  devices: InputDevice[];
  microphone: string | null;
  onChange: (id: string | null) => void;
  disabled?: boolean;
}) {
  const fallback = devices.find((device) => device.isDefault);
  const missing = microphone !== null && !devices.some((device) => device.id === microphone);
  return (
    <div>
      <div className="flex items-center justify-between gap-3">
        <label htmlFor="microphone-picker" className={LABEL}>
          Dispositivo de micrófono
        </label>
        {microphone !== null ? (
          <button type="button" className={LINK_BUTTON} onClick={() => onChange(null)} disabled={disabled}>
            Usar predeterminado
          </button>
        ) : null}
      </div>
      <SelectBox>
      <select
        id="microphone-picker"
        className={SELECT}
        value={microphone ?? ""}
        disabled={disabled}
        aria-describedby="microphone-picker-help"
        onChange={(event) => onChange(event.target.value || null)}
      >
        <option value="">{fallback ? `Automático (del sistema), ${fallback.name}` : "Automático (del sistema)"}</option>
        {devices.map((device) => (
          <option key={device.id} value={device.id}>
            {device.name}
          </option>
        ))}
        {missing ? <option value={microphone}>{`${microphone} (desconectado)`}</option> : null}
      </select>
      </SelectBox>
      <p id="microphone-picker-help" className={HELP}>
        {missing
          ? "No está conectado ahora. Se utilizará el del sistema si no se reconecta."
          : "Si cambias de micrófono a mitad de reunión, se adaptará automáticamente."}
      </p>
    </div>
  );
}

export function SystemAudioSwitch({ available, include, onChange }: { available: boolean; include: boolean; onChange: (include: boolean) => void }) {
  const on = available && include;
  return (
    <div className="flex items-start justify-between gap-4">
      <div>
        <p id="system-audio-label" className={LABEL}>
          Capturar audio del sistema
        </p>
        <p id="system-audio-help" className={HELP}>
          {available
            ? "Graba lo que reproduce el equipo, incluidas reuniones en navegadores y aplicaciones."
            : "Este sistema no permite capturar el audio que reproduce el equipo. Se grabará únicamente tu micrófono."}
        </p>
      </div>
      <button
        type="button"
        role="switch"
        aria-checked={on}
        aria-labelledby="system-audio-label"
        aria-describedby="system-audio-help"
        disabled={!available}
        onClick={() => {
          if (available) onChange(!include);
        }}
        className={`relative mt-0.5 inline-flex h-6 w-11 shrink-0 items-center rounded-full transition disabled:cursor-not-allowed disabled:opacity-60 ${on ? "bg-brand-fill" : "bg-slate-300 dark:bg-slate-700"} ${FOCUS}`}
      >
        <span className={`inline-block h-5 w-5 rounded-full bg-white shadow transition-transform ${on ? "translate-x-[22px]" : "translate-x-0.5"}`} />
      </button>
    </div>
  );
}

/** What the picker offers: the windows of a system that records one window's audio, or (Linux) the applications playing. */
export type PickerKind = "windows" | "applications";

const PICKER_TEXTS: Record<PickerKind, { label: string; closed: string; help: string }> = {
  windows: {
    label: "Ventana de la reunión",
    closed: "Ventana cerrada. Elige otra fuente",
    help:
      "Puedes elegir una ventana abierta de cualquier programa, como Zoom, Teams o un navegador. Se captura el audio de su aplicación y sus procesos " +
      "hijos. Otras ventanas de la misma aplicación pueden quedar incluidas.",
  },
  applications: {
    label: "Aplicación de la reunión",
    closed: "Aplicación cerrada. Elige otra fuente",
    help:
      "Aparecen las aplicaciones que reproducen audio ahora, como Zoom, Teams o un navegador. Se graba solo el audio de la que elijas; " +
      "si deja de sonar, se graba todo el audio del sistema hasta que vuelva.",
  },
};

/** The name each choice shows: two entries with the same title are told apart by their process. */
function choiceNames(windows: AudioWindow[]): string[] {
  return windows.map((window) => {
    const twin = windows.some((other) => other !== window && other.title === window.title);
    return twin && window.pid > 0 ? `${window.title} (proceso ${window.pid})` : window.title;
  });
}

export function WindowPicker({
  kind = "windows",
  windows,
  chosen,
  onChange,
  onRefresh,
}: {
  kind?: PickerKind;
  windows: AudioWindow[];
  chosen: string | null;
  onChange: (id: string | null) => void;
  onRefresh: () => void;
}) {
  const texts = PICKER_TEXTS[kind];
  const closed = chosen !== null && !windows.some((window) => window.id === chosen);
  const names = choiceNames(windows);
  return (
    <div>
      <div className="flex items-center justify-between gap-3">
        <label htmlFor="window-picker" className={LABEL}>
          {texts.label}
        </label>
        <button type="button" className={LINK_BUTTON} onClick={onRefresh}>
          Actualizar aplicaciones
        </button>
      </div>
      <SelectBox>
      <select id="window-picker" className={SELECT} value={chosen ?? ""} aria-describedby="window-picker-help" onChange={(event) => onChange(event.target.value || null)}>
        <option value="">Todo el audio del sistema</option>
        {windows.map((window, index) => (
          <option key={window.id} value={window.id}>
            {names[index]}
          </option>
        ))}
        {closed ? <option value={chosen}>{texts.closed}</option> : null}
      </select>
      </SelectBox>
      <p id="window-picker-help" className={HELP}>
        {texts.help}
      </p>
    </div>
  );
}
