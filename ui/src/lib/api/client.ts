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

function failureText(body: unknown, status: number): string {
  if (body && typeof body === "object" && !Array.isArray(body)) {
    const record = body as Record<string, unknown>;
    if ("error" in record && record.error !== undefined && record.error !== null) return String(record.error);
    if ("message" in record && record.message !== undefined && record.message !== null) return String(record.message);
  }
  return `La solicitud falló con estado ${status}`;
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

  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(new Error(TIMEOUT_TEXT)), REQUEST_TIME_LIMIT_MS);
  const init: RequestInit = { signal: controller.signal, ...options, headers };
  let response: Response;
  try {
    response = await transport(`${appConfig.apiBaseUrl}${path}`, init);
  } finally {
    clearTimeout(timer);
  }
  if (response.status >= 200 && response.status < 300) return response;
  const body = await readErrorBody(response);
  throw new ApiClientError(failureText(body, response.status), response.status, body);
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
