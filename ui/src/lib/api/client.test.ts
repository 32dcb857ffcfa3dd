import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { apiJson, apiRequest, jsonRequest, REQUEST_TIME_LIMIT_MS, setAccessTokenSource, setApiBaseUrl, TIMEOUT_TEXT } from "./client";
import { ApiClientError } from "./errors";
import { fetchTransport, setTransport } from "./transport";
import { readConfig } from "../config";

interface Sent {
  url: string;
  init: RequestInit;
}

let sent: Sent[];
let answer: () => Response | Promise<Response>;

beforeEach(() => {
  sent = [];
  answer = () => new Response("{}", { status: 200, headers: { "content-type": "application/json" } });
  // The fake sits where the network starts: the page's fetch.
  vi.stubGlobal("fetch", (url: string, init: RequestInit) => {
    sent.push({ url, init });
    if (init.signal?.aborted) return Promise.reject(init.signal.reason);
    return new Promise<Response>((resolve, reject) => {
      init.signal?.addEventListener("abort", () => reject(init.signal!.reason));
      Promise.resolve(answer()).then(resolve, reject);
    });
  });
  setTransport(fetchTransport);
  setAccessTokenSource(async () => "token-1");
  setApiBaseUrl(() => readConfig({ VITE_API_BASE_URL: "https://quorella.test/" }).apiBaseUrl);
});

afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
  setApiBaseUrl(null);
});

function headerOf(index: number, name: string): string | null {
  return new Headers(sent[index].init.headers).get(name);
}

async function failure(promise: Promise<unknown>): Promise<ApiClientError> {
  try {
    await promise;
  } catch (error) {
    return error as ApiClientError;
  }
  throw new Error("the call did not fail");
}

describe("request frame", () => {
  it("removes exactly one trailing slash from the base URL", async () => {
    await apiRequest("/api/me");
    expect(sent[0].url).toBe("https://quorella.test/api/me");
    expect(readConfig({ VITE_API_BASE_URL: "https://quorella.test//" }).apiBaseUrl).toBe("https://quorella.test/");
  });

  it("sends the session's bearer token read anew for every request, none without a session", async () => {
    let token: string | null = "first";
    setAccessTokenSource(async () => token);
    await apiRequest("/api/me");
    token = "refreshed";
    await apiRequest("/api/me");
    token = null;
    await apiRequest("/api/me");
    expect(headerOf(0, "authorization")).toBe("Bearer first");
    expect(headerOf(1, "authorization")).toBe("Bearer refreshed");
    expect(headerOf(2, "authorization")).toBeNull();
  });

  it("merges caller headers over the bearer header, the caller winning", async () => {
    await apiRequest("/api/actas", { ...jsonRequest("POST", { a: 1 }), headers: { authorization: "Bearer caller", "X-Extra": "1" } });
    expect(headerOf(0, "authorization")).toBe("Bearer caller");
    expect(headerOf(0, "x-extra")).toBe("1");
    expect(sent[0].init.method).toBe("POST");
  });

  it("builds JSON request options", () => {
    expect(jsonRequest("POST", { title: "Reunión" })).toEqual({
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: '{"title":"Reunión"}',
    });
  });

  it.each([
    ["error over message", 400, "application/json", '{"error":"Sin créditos","message":"otro"}', "Sin créditos", { error: "Sin créditos", message: "otro" }],
    ["message alone", 403, "application/json", '{"message":"Prohibido"}', "Prohibido", { message: "Prohibido" }],
    ["empty object", 500, "application/json", "{}", "La solicitud falló con estado 500", {}],
    ["JSON with a charset", 422, "application/json; charset=utf-8", '{"error":"Datos inválidos"}', "Datos inválidos", { error: "Datos inválidos" }],
    ["JSON that does not parse", 500, "application/json", "{roto", "La solicitud falló con estado 500", null],
    ["a text body", 502, "text/html", "Bad Gateway", "La solicitud falló con estado 502", "Bad Gateway"],
  ])("fails with ApiClientError for %s", async (_case, status, type, body, message, data) => {
    answer = () => new Response(body, { status, headers: { "content-type": type } });
    const error = await failure(apiRequest("/api/me"));
    expect(error).toBeInstanceOf(ApiClientError);
    expect(error.name).toBe("ApiClientError");
    expect(error.message).toBe(message);
    expect(error.status).toBe(status);
    expect(error.data).toEqual(data);
  });

  it("passes a 2xx body through apiJson and fails on a body that is not JSON", async () => {
    answer = () => new Response('{"plan":"pro"}', { status: 200 });
    await expect(apiJson("/api/me")).resolves.toEqual({ plan: "pro" });
    answer = () => new Response("<html>", { status: 200 });
    const error = await failure(apiJson("/api/me"));
    expect(error).not.toBeInstanceOf(ApiClientError);
    expect(error).toBeInstanceOf(SyntaxError);
  });

  it("cancels a request that has no answer after 30 seconds with the transport's own error", async () => {
    vi.useFakeTimers();
    answer = () => new Promise<Response>(() => {});
    const pending = failure(apiRequest("/api/me"));
    await vi.advanceTimersByTimeAsync(REQUEST_TIME_LIMIT_MS - 1);
    expect(sent[0].init.signal?.aborted).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    const error = await pending;
    expect(error).not.toBeInstanceOf(ApiClientError);
    expect(error.message).toBe(TIMEOUT_TEXT);
  });

  it("passes the transport's network failure through unchanged", async () => {
    answer = () => Promise.reject(new TypeError("Failed to fetch"));
    const error = await failure(apiRequest("/api/me"));
    expect(error).toBeInstanceOf(TypeError);
    expect(error.message).toBe("Failed to fetch");
  });
});

describe("service settings", () => {
  it("defaults to quorella-local with its development key of the documented form", () => {
    const config = readConfig({});
    expect(config.apiBaseUrl).toBe("http://localhost:3000");
    expect(config.supabaseUrl).toBe("http://127.0.0.1:54321");
    expect(config.supabaseAnonKey.split(".").map((part) => part.length)).toEqual([36, 127, 43]);
  });
});
