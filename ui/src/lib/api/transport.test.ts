import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { shellTransport } from "./transport";

type Handler = (body: Record<string, unknown>) => Response | Promise<Response>;
let routes: Record<string, Handler>;
let calls: Array<{ url: string; body: Record<string, unknown> }>;

beforeEach(() => {
  calls = [];
  routes = {};
  vi.stubGlobal("fetch", async (url: string, init: RequestInit) => {
    const body = JSON.parse(String(init.body)) as Record<string, unknown>;
    calls.push({ url, body });
    const handler = routes[url];
    return handler ? handler(body) : new Response("Operación desconocida", { status: 400 });
  });
});
afterEach(() => vi.unstubAllGlobals());

const json = (value: unknown) => new Response(JSON.stringify(value), { status: 200, headers: { "content-type": "application/json" } });

describe("native HTTP transport", () => {
  it("hands the request to the shell and rebuilds its answer", async () => {
    routes["quorella://localhost/__shell/http_fetch"] = () =>
      json({ status: 404, statusText: "Not Found", url: "http://localhost:3000/api/me", headers: { "content-type": "application/json" }, body: '{"error":"No existe"}' });
    const response = await shellTransport("http://localhost:3000/api/me", {
      method: "post",
      headers: new Headers({ Authorization: "Bearer t", "Content-Type": "application/json" }),
      body: '{"a":1}',
    });
    expect(calls[0].body).toMatchObject({
      method: "POST",
      url: "http://localhost:3000/api/me",
      headers: { authorization: "Bearer t", "content-type": "application/json" },
      body: '{"a":1}',
    });
    expect(typeof calls[0].body.requestId).toBe("string");
    expect(response.status).toBe(404);
    expect(response.headers.get("content-type")).toBe("application/json");
    await expect(response.json()).resolves.toEqual({ error: "No existe" });
  });

  it("turns the shell's refusal text into an error object", async () => {
    routes["quorella://localhost/__shell/http_fetch"] = () =>
      new Response("No se pudo conectar: Couldn't connect to server", { status: 500, headers: { "content-type": "text/plain; charset=utf-8" } });
    await expect(shellTransport("http://localhost:3000/api/me", { method: "GET" })).rejects.toThrow("No se pudo conectar: Couldn't connect to server");
  });

  it("cancels the native request when the signal aborts", async () => {
    routes["quorella://localhost/__shell/http_fetch"] = () => new Promise<Response>(() => {});
    routes["quorella://localhost/__shell/http_cancel"] = () => json(null);
    const controller = new AbortController();
    const pending = shellTransport("http://localhost:3000/api/me", { method: "GET", signal: controller.signal });
    await vi.waitFor(() => expect(calls).toHaveLength(1));
    controller.abort(new Error("Se acabó el tiempo."));
    await expect(pending).rejects.toThrow("Se acabó el tiempo.");
    await vi.waitFor(() => expect(calls).toHaveLength(2));
    expect(calls[1]).toEqual({ url: "quorella://localhost/__shell/http_cancel", body: { requestId: calls[0].body.requestId } });
  });

  it("answers without a body for 204", async () => {
    routes["quorella://localhost/__shell/http_fetch"] = () => json({ status: 204, statusText: "No Content", url: "x", headers: {}, body: "" });
    const response = await shellTransport("http://localhost:3000/api/x", { method: "DELETE" });
    expect(response.status).toBe(204);
  });
});
