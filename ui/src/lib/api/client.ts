// The request frame: every call to the web API goes through apiRequest.
import { appConfig } from "../config";
import { currentAccessToken } from "../backend";
import { ApiClientError } from "./errors";
import { transport } from "./transport";

export const REQUEST_TIME_LIMIT_MS = 30_000;
export const TIMEOUT_TEXT = "La solicitud tardó demasiado y se canceló. Revisa tu conexión e intenta de nuevo.";

async function readErrorBody(response: Response): Promise<unknown> {
  const type = response.headers.get("content-type") ?? "";
  if (type.includes("application/json")) {
    try {
      return await response.json();
    } catch {
      return null;
    }
  }
  try {
    return await response.text();
  } catch {
    return null;
  }
}

/** Text of a failure member: a non-empty string, or the string `message` of an object; else null. */
function textOf(value: unknown): string | null {
  if (typeof value === "string") return value.trim() !== "" ? value : null;
  if (value && typeof value === "object" && !Array.isArray(value)) {
    const message = (value as { message?: unknown }).message;
    if (typeof message === "string" && message.trim() !== "") return message;
  }
  return null;
}

function failureText(body: unknown, status: number): string {
  if (body && typeof body === "object" && !Array.isArray(body)) {
    const record = body as Record<string, unknown>;
    const text = textOf(record.error) ?? (typeof record.message === "string" ? textOf(record.message) : null);
    if (text) return text;
  }
  return `La solicitud falló con estado ${status}`;
}

const NULL_BODY_STATUS = new Set([101, 103, 204, 205, 304]);

/** Settles with `work`, or fails with the signal's reason as soon as it aborts. */
function untilAborted<T>(work: Promise<T>, signal: AbortSignal): Promise<T> {
  if (signal.aborted) {
    work.catch(() => undefined); // its own failure no longer matters
    return Promise.reject(signal.reason);
  }
  return new Promise<T>((resolve, reject) => {
    const onAbort = () => reject(signal.reason);
    signal.addEventListener("abort", onAbort, { once: true });
    work.then(
      (value) => {
        signal.removeEventListener("abort", onAbort);
        resolve(value);
      },
      (error) => {
        signal.removeEventListener("abort", onAbort);
        reject(error);
      },
    );
  });
}

/** Sends one request to the web API; resolves to a 2xx response, fails with ApiClientError otherwise. */
export async function apiRequest(path: string, options: RequestInit = {}): Promise<Response> {
  let token: string | null = null;
  try {
    token = await currentAccessToken();
  } catch {
    token = null;
  }
  const headers = new Headers();
  if (token) headers.set("Authorization", `Bearer ${token}`);
  new Headers(options.headers).forEach((value, name) => headers.set(name, value));

  // One limit for the whole request, headers and body; a caller's own signal aborts it as well.
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(new Error(TIMEOUT_TEXT)), REQUEST_TIME_LIMIT_MS);
  const own = options.signal ?? null;
  const forward = () => controller.abort(own?.reason);
  if (own?.aborted) forward();
  else own?.addEventListener("abort", forward, { once: true });
  const init: RequestInit = { ...options, headers, signal: controller.signal };
  try {
    const response = await untilAborted(transport(`${appConfig.apiBaseUrl}${path}`, init), controller.signal);
    if (response.status >= 200 && response.status < 300) {
      // The body is read inside the limit; the caller gets it whole.
      const bytes = NULL_BODY_STATUS.has(response.status) ? null : await untilAborted(response.arrayBuffer(), controller.signal);
      return new Response(bytes, { status: response.status, statusText: response.statusText, headers: response.headers });
    }
    const body = await untilAborted(readErrorBody(response), controller.signal);
    throw new ApiClientError(failureText(body, response.status), response.status, body);
  } finally {
    clearTimeout(timer);
    own?.removeEventListener("abort", forward);
  }
}

/** apiRequest, then the body parsed as JSON. */
export async function apiJson<T = unknown>(path: string, options: RequestInit = {}): Promise<T> {
  const response = await apiRequest(path, options);
  return (await response.json()) as T;
}

/** Options for a request with a JSON body. */
export function jsonRequest(method: string, value: unknown): RequestInit {
  return { method, headers: { "Content-Type": "application/json" }, body: JSON.stringify(value) };
}
