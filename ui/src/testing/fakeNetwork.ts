// The page's network edge in tests: a fake `fetch` with a table of routes, keyed by method and
// address without the query (an address ending in "/*" answers every address under it, the
// longest such prefix winning). Every request is recorded; an unknown address answers 404. An
// aborted signal rejects the pending request with its reason, as the page's fetch does. A test
// scripts one answer ahead of a route with `answerNext` (a failure, a held answer).
import { vi } from "vitest";

export interface SentRequest {
  method: string;
  url: URL;
  headers: Headers;
  body: string | null;
  /** The body as the page passed it (a FormData of an upload, for one). */
  raw: BodyInit | null | undefined;
  signal: AbortSignal | undefined;
  /** The body parsed as JSON (null without a body). */
  json(): unknown;
}

export type RouteHandler = (request: SentRequest) => Response | Promise<Response>;

export interface FakeNetwork {
  /** Answers `method` requests to `address` (origin and path, no query; "/*" at the end: a prefix); replaces an earlier route. */
  on(method: string, address: string, handler: RouteHandler): void;
  /**
   * The next `method` request to `address` (exact, or under a "/*" prefix) gets this answer
   * instead of its route's (queued, first in first out). A function is called when the request
   * arrives; a promise holds the request until it settles; a thrown error is a network failure.
   */
  answerNext(method: string, address: string, answer: RouteHandler | Response | Promise<Response>): void;
  /** Holds the next `method` request to `address` until the returned function is called, then answers it by its route. */
  hold(method: string, address: string): () => void;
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

function matches(key: string, method: string, address: string): boolean {
  const [keyMethod, keyAddress] = [key.slice(0, key.indexOf(" ")), key.slice(key.indexOf(" ") + 1)];
  if (keyMethod !== method) return false;
  return keyAddress.endsWith("/*") ? address.startsWith(keyAddress.slice(0, -1)) : keyAddress === address;
}

/** The entry for a request: the exact key first, else the longest matching prefix. */
function lookup<T>(table: Map<string, T>, method: string, address: string): T | undefined {
  const exact = table.get(`${method} ${address}`);
  if (exact !== undefined) return exact;
  let best: [string, T] | undefined;
  for (const entry of table) {
    if (entry[0].endsWith("/*") && matches(entry[0], method, address) && (!best || entry[0].length > best[0].length)) best = entry;
  }
  return best?.[1];
}

/** Replaces the page's fetch for the running test (undone by vi.unstubAllGlobals). */
export function installFakeNetwork(): FakeNetwork {
  const routes = new Map<string, RouteHandler>();
  const scripted = new Map<string, RouteHandler[]>();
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
      raw: init.body,
      signal,
      json: () => (body === null ? null : JSON.parse(body)),
    };
    requests.push(request);
    if (signal?.aborted) return Promise.reject(signal.reason);
    const waiting = new Map([...scripted].filter(([, queue]) => queue.length > 0));
    const queue = lookup(waiting, request.method, addressOf(url));
    const handler = queue?.shift() ?? lookup(routes, request.method, addressOf(url));
    return new Promise<Response>((resolve, reject) => {
      signal?.addEventListener("abort", () => reject(signal.reason), { once: true });
      Promise.resolve()
        .then(() => (handler ? handler(request) : text("no route", 404)))
        .then(resolve, reject);
    });
  });
  const network: FakeNetwork = {
    on: (method, address, handler) => void routes.set(`${method.toUpperCase()} ${address}`, handler),
    answerNext(method, address, answer) {
      const key = `${method.toUpperCase()} ${address}`;
      const handler: RouteHandler = typeof answer === "function" ? answer : () => answer;
      scripted.set(key, [...(scripted.get(key) ?? []), handler]);
    },
    hold(method, address) {
      let release!: () => void;
      const gate = new Promise<void>((resolve) => (release = resolve));
      network.answerNext(method, address, async (request) => {
        await gate;
        const route = lookup(routes, request.method, addressOf(request.url));
        return route ? route(request) : text("no route", 404);
      });
      return release;
    },
    requests,
    sentTo: (address) => requests.filter((request) => addressOf(request.url) === address),
  };
  return network;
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
