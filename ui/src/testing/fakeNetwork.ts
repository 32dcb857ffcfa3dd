// The page's network edge in tests: a fake `fetch` with a table of routes, keyed by method and
// address without the query. Every request is recorded; an unknown address answers 404. An
// aborted signal rejects the pending request with its reason, as the page's fetch does.
import { vi } from "vitest";

export interface SentRequest {
  method: string;
  url: URL;
  headers: Headers;
  body: string | null;
  signal: AbortSignal | undefined;
  /** The body parsed as JSON (null without a body). */
  json(): unknown;
}

export type RouteHandler = (request: SentRequest) => Response | Promise<Response>;

export interface FakeNetwork {
  /** Answers `method` requests to `address` (origin and path, no query); replaces an earlier route. */
  on(method: string, address: string, handler: RouteHandler): void;
  /** Everything sent so far, oldest first. */
  readonly requests: SentRequest[];
  /** The requests sent to one address (origin and path), oldest first. */
  sentTo(address: string): SentRequest[];
}

export const json = (value: unknown, status = 200, headers: Record<string, string> = {}) =>
  new Response(JSON.stringify(value), { status, headers: { "content-type": "application/json", ...headers } });

export const text = (body: string, status: number) =>
  new Response(body, { status, headers: { "content-type": "text/plain; charset=utf-8" } });

function bodyText(body: BodyInit | null | undefined): string | null {
  if (body === undefined || body === null) return null;
  if (typeof body === "string") return body;
  if (body instanceof URLSearchParams) return body.toString();
  return String(body);
}

const addressOf = (url: URL) => `${url.protocol}//${url.host}${url.pathname}`;

/** Replaces the page's fetch for the running test (undone by vi.unstubAllGlobals). */
export function installFakeNetwork(): FakeNetwork {
  const routes = new Map<string, RouteHandler>();
  const requests: SentRequest[] = [];
  vi.stubGlobal("fetch", (input: RequestInfo | URL, init: RequestInit = {}) => {
    const url = new URL(typeof input === "string" ? input : input instanceof URL ? input.href : input.url);
    const body = bodyText(init.body);
    const signal = init.signal ?? undefined;
    const request: SentRequest = {
      method: (init.method ?? "GET").toUpperCase(),
      url,
      headers: new Headers(init.headers),
      body,
      signal,
      json: () => (body === null ? null : JSON.parse(body)),
    };
    requests.push(request);
    if (signal?.aborted) return Promise.reject(signal.reason);
    const handler = routes.get(`${request.method} ${addressOf(url)}`);
    return new Promise<Response>((resolve, reject) => {
      signal?.addEventListener("abort", () => reject(signal.reason), { once: true });
      Promise.resolve()
        .then(() => (handler ? handler(request) : text("no route", 404)))
        .then(resolve, reject);
    });
  });
  return {
    on: (method, address, handler) => void routes.set(`${method.toUpperCase()} ${address}`, handler),
    requests,
    sentTo: (address) => requests.filter((request) => addressOf(request.url) === address),
  };
}

/** A promise with its resolve function, for answers a test releases later. */
export function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((yes, no) => {
    resolve = yes;
    reject = no;
  });
  return { promise, resolve, reject };
}
