// How requests to the web API leave the page: through the window's native HTTP facility inside
// the desktop app (no cross-origin rules there), through the page's fetch in a plain browser.
// Chosen once, when the page starts.
import { httpCancel, httpFetch, isInShell } from "../bridge";

export type Transport = (url: string, init: RequestInit) => Promise<Response>;

export const fetchTransport: Transport = (url, init) => fetch(url, init);

let sequence = 0;

function headersToRecord(headers: HeadersInit | undefined): Record<string, string> {
  const record: Record<string, string> = {};
  new Headers(headers).forEach((value, name) => {
    record[name] = value;
  });
  return record;
}

function bodyText(body: BodyInit | null | undefined): string | null {
  if (body === undefined || body === null) return null;
  if (typeof body === "string") return body;
  if (body instanceof URLSearchParams) return body.toString();
  throw new Error("El cuerpo de la solicitud debe ser texto.");
}

const NULL_BODY_STATUS = new Set([101, 103, 204, 205, 304]);

function asError(reason: unknown): Error {
  if (reason instanceof Error) return reason;
  return new Error(typeof reason === "string" ? reason : "La solicitud falló.");
}

/** Hands the request to the shell's http_fetch; aborting the signal cancels it natively. */
export const shellTransport: Transport = (url, init) => {
  const requestId = `api-${Date.now().toString(36)}-${(sequence += 1)}`;
  const signal = init.signal ?? undefined;
  return new Promise<Response>((resolve, reject) => {
    if (signal?.aborted) {
      reject(asError(signal.reason));
      return;
    }
    const onAbort = () => {
      void httpCancel(requestId).catch(() => undefined);
      reject(asError(signal?.reason));
    };
    signal?.addEventListener("abort", onAbort, { once: true });
    let body: string | null;
    try {
      body = bodyText(init.body);
    } catch (error) {
      signal?.removeEventListener("abort", onAbort);
      reject(error);
      return;
    }
    httpFetch({
      requestId,
      method: (init.method ?? "GET").toUpperCase(),
      url,
      headers: headersToRecord(init.headers),
      body,
    }).then(
      (answer) => {
        signal?.removeEventListener("abort", onAbort);
        const status = answer.status;
        resolve(
          new Response(NULL_BODY_STATUS.has(status) ? null : answer.body, {
            status,
            statusText: answer.statusText ?? "",
            headers: answer.headers ?? {},
          }),
        );
      },
      (reason) => {
        signal?.removeEventListener("abort", onAbort);
        reject(asError(reason));
      },
    );
  });
};

/** The transport of this page, chosen when it starts. */
export const transport: Transport = isInShell() ? shellTransport : fetchTransport;
