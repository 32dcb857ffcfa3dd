import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeNetwork, installFakeShell, type FakeShell } from "../../testing";
import { shellTransport } from "./transport";

let shell: FakeShell;

beforeEach(() => {
  shell = installFakeShell(installFakeNetwork());
});
afterEach(() => vi.unstubAllGlobals());

describe("native HTTP transport", () => {
  it("hands the request to the shell and rebuilds its answer", async () => {
    shell.operation("http_fetch", () => ({
      status: 404,
      statusText: "Not Found",
      url: "http://localhost:3000/api/me",
      headers: { "content-type": "application/json" },
      body: '{"error":"No existe"}',
    }));
    const response = await shellTransport("http://localhost:3000/api/me", {
      method: "post",
      headers: new Headers({ Authorization: "Bearer t", "Content-Type": "application/json" }),
      body: '{"a":1}',
    });
    const [sent] = shell.calls("http_fetch");
    expect(sent).toMatchObject({
      method: "POST",
      url: "http://localhost:3000/api/me",
      headers: { authorization: "Bearer t", "content-type": "application/json" },
      body: '{"a":1}',
    });
    expect(typeof sent.requestId).toBe("string");
    expect(response.status).toBe(404);
    expect(response.headers.get("content-type")).toBe("application/json");
    await expect(response.json()).resolves.toEqual({ error: "No existe" });
  });

  it("turns the shell's refusal text into an error object", async () => {
    shell.operation("http_fetch", () => {
      throw "No se pudo conectar: Couldn't connect to server";
    });
    await expect(shellTransport("http://localhost:3000/api/me", { method: "GET" })).rejects.toThrow("No se pudo conectar: Couldn't connect to server");
  });

  it("cancels the native request when the signal aborts", async () => {
    shell.operation("http_fetch", () => new Promise(() => {}));
    shell.operation("http_cancel", () => null);
    const controller = new AbortController();
    const pending = shellTransport("http://localhost:3000/api/me", { method: "GET", signal: controller.signal });
    await vi.waitFor(() => expect(shell.calls("http_fetch")).toHaveLength(1));
    controller.abort(new Error("Se acabó el tiempo."));
    await expect(pending).rejects.toThrow("Se acabó el tiempo.");
    await vi.waitFor(() => expect(shell.calls("http_cancel")).toHaveLength(1));
    expect(shell.calls("http_cancel")[0]).toEqual({ requestId: shell.calls("http_fetch")[0].requestId });
  });

  it("answers without a body for 204", async () => {
    shell.operation("http_fetch", () => ({ status: 204, statusText: "No Content", url: "x", headers: {}, body: "" }));
    const response = await shellTransport("http://localhost:3000/api/x", { method: "DELETE" });
    expect(response.status).toBe(204);
  });
});
