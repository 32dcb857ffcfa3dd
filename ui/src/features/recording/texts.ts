// Texts and small rules of the recording screen that do not depend on React.
import { formatDuration } from "../../lib/format";

/**
 * The text to show for a failed command: the engine's Spanish text when the failure carries a
 * non-blank one (a text, or an error with a message), else the step's own fallback.
 */
export function commandErrorText(error: unknown, fallback: string): string {
  if (typeof error === "string") return error.trim() ? error : fallback;
  if (error && typeof error === "object" && "message" in error) {
    const message = (error as { message: unknown }).message;
    if (typeof message === "string" && message.trim()) return message;
  }
  return fallback;
}

/**
 * Texts that name where the system keeps its microphone settings. macOS keeps them under its
 * privacy settings; the Linux desktops keep them in their sound settings, which is what the
 * settings button opens there.
 */
export function recordingTexts(backend: string): { startFailed: string } {
  if (backend === "coreaudio") {
    return { startFailed: "No pudimos empezar a grabar. Revisa el micrófono en Ajustes del sistema > Privacidad y seguridad." };
  }
  return { startFailed: "No pudimos empezar a grabar. Revisa el micrófono en la configuración de sonido del sistema." };
}

/** The longest recording an upload takes, in seconds (1:49:13). */
export const MAX_UPLOAD_SECONDS = 6553;
/** The largest recording an upload takes, in bytes (50 MB). */
export const MAX_UPLOAD_BYTES = 52_428_800;
export const MAX_UPLOAD_MB = 50;
/** How long before the limit the clock's line turns into a warning. */
const WARN_BEFORE_SECONDS = 600;

/** The line under the clock near and past the upload's length limit; null while far from it. */
export function lengthWarning(seconds: number): string | null {
  const remaining = MAX_UPLOAD_SECONDS - seconds;
  if (remaining > WARN_BEFORE_SECONDS) return null;
  const maximum = formatDuration(MAX_UPLOAD_SECONDS);
  if (remaining > 0) {
    return `Quedan ${formatDuration(remaining)} para llegar al máximo que se puede subir (${maximum}). Detén la grabación y genera el acta antes de eso.`;
  }
  return `La grabación pasó de ${maximum} y ya no cabe en una subida. Puedes detenerla y queda guardada en el equipo, pero el acta necesita una grabación más corta.`;
}

/** A level (0 to 1) as the whole percentage its bar shows. */
export function levelPercent(level: number): number {
  const held = Number.isFinite(level) ? Math.min(1, Math.max(0, level)) : 0;
  return Math.round(held * 100);
}

export const WAVEFORM_BARS = 16;

/**
 * Heights in pixels of the waveform's bars for a level: an arch, higher in the middle, alternate
 * bars slightly taller, never below 4 or above 26 pixels.
 */
export function waveformHeights(level: number): number[] {
  const scale = Math.min(1, Math.max(0.1, (Number.isFinite(level) ? level : 0) * 2.5));
  return Array.from({ length: WAVEFORM_BARS }, (_, i) => {
    const shape = Math.sin((i / (WAVEFORM_BARS - 1)) * Math.PI) * 0.8 + 0.2;
    const height = scale * 26 * shape + (i % 2 === 0 ? 3 : 1);
    return Math.min(26, Math.max(4, height));
  });
}
