// The pipeline's fixed rules: limits, the phases and their texts, how a job's record shows, the
// names and the title it derives. Pure functions, no I/O.
import type { GenerationJob } from "./api";

/** Largest audio that is uploaded: 50 MB. */
export const UPLOAD_LIMIT_BYTES = 50 * 1024 * 1024;
export const UPLOAD_LIMIT_MB = 50;
/** The encoded rate assumed to turn the upload limit into a recording length (64 kbit/s). */
export const ASSUMED_BYTES_PER_SECOND = 8000;
/** Longest recording that still fits in one upload: 6,553 s (1:49:13). */
export const LONGEST_UPLOADABLE_SECONDS = Math.floor(UPLOAD_LIMIT_BYTES / ASSUMED_BYTES_PER_SECOND);
/** How long before the longest uploadable recording the recording screen warns. */
export const LENGTH_WARNING_SECONDS = 600;
export const POLL_DELAY_MS = 2000;
export const POLL_FAILURE_LIMIT = 15;
export const SIGNED_LINK_SECONDS = 7200;
export const TITLE_LIMIT = 500;
export const OWN_JOB_KEY = "quorella:own-generation-job";
/**
 * What else is known of the own job, beside its key (which keeps the plain job id):
 * `{"job": job id, "recording": recording id or null, "user": account id}`: the stored recording
 * it was made from and the account that started it. It counts only while it names the job in the
 * own job's key, so a stale entry never points at another job's recording.
 */
export const OWN_JOB_RECORDING_KEY = "quorella:own-generation-job-recording";

export type GenerationPhase = "idle" | "uploading" | "queued" | "transcribing" | "processing" | "saving" | "completed" | "error";
export type BusyPhase = "uploading" | "queued" | "transcribing" | "processing" | "saving";

export const BUSY_PHASES: readonly GenerationPhase[] = ["uploading", "queued", "transcribing", "processing", "saving"];
export const isBusy = (phase: GenerationPhase): phase is BusyPhase => BUSY_PHASES.includes(phase);

export const phaseInfo: Record<BusyPhase, { title: string; description: string; step: 1 | 2 | 3 | 4 }> = {
  uploading: {
    title: "Subiendo la grabación...",
    description: "Transfiriendo el audio de forma segura a los servidores de procesamiento.",
    step: 1,
  },
  queued: { title: "En cola de procesamiento...", description: "Asignando recursos de cómputo para la transcripción.", step: 1 },
  transcribing: { title: "Transcribiendo el audio...", description: "Convirtiendo las voces a texto con alta fidelidad.", step: 2 },
  processing: {
    title: "Redactando el acta ejecutiva...",
    description: "Estructurando temas, decisiones, acuerdos y tareas clave con IA.",
    step: 3,
  },
  saving: { title: "Guardando el acta...", description: "Sincronizando el documento final con tu cuenta.", step: 4 },
};

export const STEP_LABELS = ["Subida", "Transcripción", "Redacción IA", "Guardado"] as const;
export type StepState = "done" | "current" | "pending";

/** The four steps for a busy phase: below the current step done, the current in progress, later ones pending. */
export function stepStates(phase: BusyPhase): StepState[] {
  const current = phaseInfo[phase].step;
  return STEP_LABELS.map((_, index) => (index + 1 < current ? "done" : index + 1 === current ? "current" : "pending"));
}

export const TEXTS = {
  tooLarge: "La grabación supera los 50 MB que acepta el almacenamiento. Divide la reunión en partes más cortas.",
  notSignedIn: "No autenticado",
  uploadFailed: (message: string) => `Error subiendo el audio: ${message}`,
  noSignedLink: "No se pudo preparar el audio para la generación.",
  startFailed: "No pudimos iniciar la generación del acta.",
  alreadyRunning: "Ya tenías una generación en curso, así que esperamos a que termine. Tu grabación sigue guardada en el equipo.",
  transcriptOnly: "El acta no llegó a redactarse. Guardamos la transcripción para que no pierdas la grabación.",
  failed: "La generación no pudo completarse.",
  cancelled: "Generación cancelada.",
  empty: "La generación terminó sin contenido.",
  saveFailed: "El acta se generó pero no pudimos guardarla.",
  lostContact: "Perdimos el contacto con el servidor. La generación puede haber seguido: revísala en la app web.",
  otherFinished: "Terminó la generación que tenías en curso. La encuentras en Mis actas.",
} as const;

const DRAFTING = new Set(["redaccion", "redaccion-reintento"]);

export const isActiveJob = (job: GenerationJob) => job.status === "queued" || job.status === "processing";

/** The phase shown for an active job. */
export function shownPhase(job: GenerationJob): "queued" | "transcribing" | "processing" {
  const drafting = DRAFTING.has(job.phase ?? "");
  if (job.status === "queued") return drafting ? "processing" : "queued";
  if (job.kind !== "audio") return "processing";
  if (job.outputMode === "transcripcion") return "transcribing";
  return drafting ? "processing" : "transcribing";
}

/** The audio's content type, "audio/webm" when it has none. */
export const contentTypeOf = (audio: Blob) => audio.type || "audio/webm";

export function extensionOf(contentType: string): string {
  if (contentType.includes("mpeg") || contentType.includes("mp3")) return "mp3";
  if (contentType.includes("mp4")) return "m4a";
  if (contentType.includes("ogg")) return "ogg";
  return "webm";
}

/** The typed title, or "Grabación de escritorio", followed by ".{ext}" unless it already ends so. */
export function audioName(title: string, extension: string): string {
  const base = title.trim() || "Grabación de escritorio";
  return base.endsWith(`.${extension}`) ? base : `${base}.${extension}`;
}

/** "audio-temp/{user id}/{ms}-{uuid}.{ext}" */
export function objectPath(userId: string, extension: string, nowMs: number = Date.now(), uuid: string = crypto.randomUUID()): string {
  return `audio-temp/${userId}/${nowMs}-${uuid}.${extension}`;
}

const FIRST_HEADING = /^#\s+(\S[^\n\r\u2028\u2029]*)/mu;
const LINE_BREAK = /\r\n|[\n\r\u2028\u2029]/u;

/** Cuts to `limit` UTF-16 code units without leaving half of a surrogate pair at the end. */
function cut(text: string, limit: number): string {
  if (text.length <= limit) return text;
  const end = /[\uD800-\uDBFF]/.test(text[limit - 1]) ? limit - 1 : limit;
  return text.slice(0, end);
}

/** The title of saved minutes, from the Markdown and the title the user typed. */
export function deriveTitle(markdown: string, typedTitle: string): string {
  const text = markdown.trim();
  const heading = FIRST_HEADING.exec(text);
  let title = heading ? heading[1].trim() : "";
  if (!heading) {
    const line = text.split(LINE_BREAK).find((candidate) => candidate.trim() !== "") ?? "";
    title = line.trim().replace(/^#+\s*/u, "").trim();
  }
  if (title === "") title = typedTitle.trim() || "Acta de reunión";
  return cut(title, TITLE_LIMIT);
}
