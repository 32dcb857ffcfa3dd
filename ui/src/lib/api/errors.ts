// The error type of the request frame and the two functions that turn failures into Spanish texts.

export class ApiClientError extends Error {
  readonly status: number;
  readonly data: unknown;

  constructor(message: string, status: number, data: unknown) {
    super(message);
    this.name = "ApiClientError";
    this.status = status;
    this.data = data;
  }
}

function messageOf(error: unknown): string | null {
  if (error instanceof Error) return error.message;
  if (error && typeof error === "object" && typeof (error as { message?: unknown }).message === "string") {
    return (error as { message: string }).message;
  }
  return null;
}

/** The text for a failed API call: the error's own message when it has one, else the fallback. */
export function errorMessage(error: unknown, fallback: string): string {
  const message = messageOf(error);
  return message && message.trim() !== "" ? message : fallback;
}

export const CONNECTION_TEXT = "No pudimos conectar con Quorella. Revisa tu conexión e intenta de nuevo.";

const NETWORK_PATTERNS = [/failed to fetch/i, /load failed/i, /network.*timed out/i, /network request failed/i];

/** First matching row wins, so a message naming both "already exists" and "too many" is an existing account. */
const AUTH_TEXTS: ReadonlyArray<[patterns: string[], text: string]> = [
  [["invalid login credentials"], "Correo o contraseña incorrectos."],
  [
    ["already registered", "already been registered", "already exists"],
    "Ya existe una cuenta con este correo. Inicia sesión o recupera tu contraseña.",
  ],
  [["password should be at least"], "La contraseña debe tener al menos 6 caracteres."],
  [["email not confirmed"], "Confirma tu correo desde el enlace que te enviamos y vuelve a intentarlo."],
  [["rate limit", "for security purposes", "too many"], "Demasiados intentos. Espera un momento e intenta de nuevo."],
  [["unable to validate email", "invalid format"], "Revisa que el correo esté bien escrito."],
];

/** Spanish text for a failed sign-in operation or network request; only error objects are mapped. */
export function friendlyAuthError(error: unknown, fallback: string): string {
  if (!error || typeof error !== "object") return fallback;
  const message = messageOf(error);
  if (!message) return fallback;
  if (NETWORK_PATTERNS.some((pattern) => pattern.test(message))) return CONNECTION_TEXT;
  const lower = message.toLowerCase();
  for (const [patterns, text] of AUTH_TEXTS) {
    if (patterns.some((pattern) => lower.includes(pattern))) return text;
  }
  return fallback;
}
