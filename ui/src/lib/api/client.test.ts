import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { API_URL, installEdges, resetEdges, type Edges, type SentRequest } from "../../testing";
import { getSession, signInWithPassword, signOut } from "../backend";
import { readConfig } from "../config";
import { apiJson, apiRequest, jsonRequest, REQUEST_TIME_LIMIT_MS, TIMEOUT_TEXT } from "./client";
import { ApiClientError } from "./errors";

// The fakes sit where the network starts (the page's fetch): the web API's routes answer with
// `answer`, and the bearer token comes from a session of the hosted backend's fake.
let edges: Edges;
let sent: SentRequest[];
let answer: () => Response | Promise<Response>;

beforeEach(async () => {
  edges = installEdges();
  answer = () => new Response("{}", { status: 200, headers: { "content-type": "application/json" } });
  for (const path of ["/api/me", "/api/actas"]) {
    for (const method of ["GET", "POST"]) edges.network.on(method, `${API_URL}${path}`, () => answer());
  }
  sent = edges.network.requests;
  edges.auth.addUser("ada@example.test", "secreto1");
  expect((await signInWithPassword("ada@example.test", "secreto1")).error).toBeNull();
  sent.length = 0;
});

afterEach(async () => {
  vi.useRealTimers();
  await resetEdges();
  vi.unstubAllGlobals();
  vi.unstubAllEnvs();
});

function headerOf(index: number, name: string): string | null {
  return sent[index].headers.get(name);
}

const accessToken = async () => (await getSession())?.access_token;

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
    vi.stubEnv("VITE_API_BASE_URL", "https://quorella.test/");
    edges.network.on("GET", "https://quorella.test/api/me", () => answer());
    vi.spyOn(console, "warn").mockImplementation(() => {}); // a second backend client in this page
    vi.resetModules();
    const fresh = await import("./client");
    await fresh.apiRequest("/api/me");
    expect(sent[0].url.href).toBe("https://quorella.test/api/me");
    expect(readConfig({ VITE_API_BASE_URL: "https://quorella.test//" }).apiBaseUrl).toBe("https://quorella.test/");
  });

  it("sends the session's bearer token read anew for every request, none without a session", async () => {
    const first = await accessToken();
    await apiRequest("/api/me");
    await signInWithPassword("ada@example.test", "secreto1");
    const second = await accessToken();
    await apiRequest("/api/me");
    await signOut();
    await apiRequest("/api/me");
    const toApi = edges.network.sentTo(`${API_URL}/api/me`);
    expect(second).not.toBe(first);
    expect(toApi.map((request) => request.headers.get("authorization"))).toEqual([`Bearer ${first}`, `Bearer ${second}`, null]);
  });

  it("merges caller headers over the bearer header, the caller winning", async () => {
    await apiRequest("/api/actas", { ...jsonRequest("POST", { a: 1 }), headers: { authorization: "Bearer caller", "X-Extra": "1" } });
    expect(headerOf(0, "authorization")).toBe("Bearer caller");
    expect(headerOf(0, "x-extra")).toBe("1");
    expect(sent[0].method).toBe("POST");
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
    ["an error object with a message", 400, "application/json", '{"error":{"message":"Sin permiso"}}', "Sin permiso", { error: { message: "Sin permiso" } }],
    ["an error object without text", 500, "application/json", '{"error":{"code":7}}', "La solicitud falló con estado 500", { error: { code: 7 } }],
    ["an error number, a message beside it", 409, "application/json", '{"error":42,"message":"Ya existe"}', "Ya existe", { error: 42, message: "Ya existe" }],
    ["an empty error and an object message", 400, "application/json", '{"error":"","message":{"a":1}}', "La solicitud falló con estado 400", { error: "", message: { a: 1 } }],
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
    expect(sent[0].signal?.aborted).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    const error = await pending;
    expect(error).not.toBeInstanceOf(ApiClientError);
    expect(error.message).toBe(TIMEOUT_TEXT);
  });

  // A body that starts but never ends.
  const stalledBody = (status: number) =>
    new Response(new ReadableStream<Uint8Array>({ start: (c) => c.enqueue(new TextEncoder().encode('{"pl')) }), {
      status,
      headers: { "content-type": "application/json" },
    });

  it.each([
    ["a 2xx body", 200],
    ["an error body", 500],
  ])("keeps the limit while %s is read", async (_case, status) => {
    vi.useFakeTimers();
    answer = () => stalledBody(status);
    const pending = failure(apiJson("/api/me"));
    await vi.advanceTimersByTimeAsync(REQUEST_TIME_LIMIT_MS);
    const error = await pending;
    expect(error).not.toBeInstanceOf(ApiClientError);
    expect(error.message).toBe(TIMEOUT_TEXT);
  });

  it("keeps the limit when the caller passes its own signal, and aborts on that signal too", async () => {
    vi.useFakeTimers();
    answer = () => new Promise<Response>(() => {});
    const caller = new AbortController();
    const limited = failure(apiRequest("/api/me", { signal: caller.signal }));
    await vi.advanceTimersByTimeAsync(REQUEST_TIME_LIMIT_MS);
    expect((await limited).message).toBe(TIMEOUT_TEXT);
    expect(sent[0].signal?.aborted).toBe(true);

    const cancelled = failure(apiRequest("/api/me", { signal: caller.signal }));
    await vi.advanceTimersByTimeAsync(10);
    caller.abort(new Error("Cancelada por quien llama."));
    expect((await cancelled).message).toBe("Cancelada por quien llama.");
    expect(sent[1].signal?.aborted).toBe(true);

    const already = failure(apiRequest("/api/me", { signal: caller.signal }));
    expect((await already).message).toBe("Cancelada por quien llama.");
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
