// Development mode: the shell loads the page from the development server on port 1420 (here a
// small server of the test's own, serving the test page) under the development policy, and the
// bridge accepts that origin, and only it. `quorella-shell-test --development` stands in for a
// build configured with QUORELLA_DEV_SERVER=ON.
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import http from "node:http";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, test } from "node:test";
import { bridgeCall, openApp, pageReady, testShellBinary } from "./harness.js";

const pageDir = path.join(path.dirname(fileURLToPath(import.meta.url)), "page");
const types = { ".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8", ".css": "text/css; charset=utf-8" };
const devOrigin = "http://localhost:1420";

// Serves the test page on port 1420 of 127.0.0.1 and, where the machine has it, ::1 (both are
// "localhost"). Sends no security policy: the one the page gets is the shell's. Resolves to null
// when the port is taken.
async function devServer() {
  const requests = [];
  const handler = async (req, res) => {
    requests.push(`${req.method} ${req.url}`);
    const name = req.url === "/" ? "index.html" : decodeURIComponent(new URL(req.url, devOrigin).pathname).slice(1);
    if (name.includes("..") || !types[path.extname(name)]) {
      res.writeHead(404).end();
      return;
    }
    try {
      const body = await readFile(path.join(pageDir, name));
      res.writeHead(200, { "Content-Type": types[path.extname(name)], "Cache-Control": "no-store" }).end(body);
    } catch {
      res.writeHead(404).end();
    }
  };
  const servers = [];
  for (const host of ["127.0.0.1", "::1"]) {
    const server = http.createServer(handler);
    const ok = await new Promise((resolve) => {
      server.once("error", () => resolve(false));
      server.listen(1420, host, () => resolve(true));
    });
    if (ok) servers.push(server);
    else if (host === "127.0.0.1") return null;
  }
  return { requests, close: () => Promise.all(servers.map((s) => new Promise((r) => s.close(r)))) };
}

describe("development mode", () => {
  let server;
  let app;
  let browser;
  before(async () => {
    server = await devServer();
    if (!server) return;
    app = await openApp({ binary: testShellBinary, args: ["--development"] });
    browser = app.browser;
    await pageReady(browser);
    await browser.waitUntil(async () => (await browser.$("#ready").getText()) === "lista", { timeout: 20000 });
  });
  after(async () => {
    await app?.close();
    await server?.close();
  });

  test("the page comes from the development server under the development policy", async (t) => {
    if (!server) return t.skip("port 1420 is taken on this machine");
    assert.equal(await browser.getUrl(), `${devOrigin}/`);
    assert.ok(server.requests.includes("GET /test.js"), JSON.stringify(server.requests));
    const got = await browser.executeAsync((done) => {
      const violations = [];
      document.addEventListener("securitypolicyviolation", (e) => violations.push([e.violatedDirective, e.blockedURI]));
      const s = document.createElement("script");
      s.textContent = "window.__inlineRan = true;";
      document.head.append(s);
      // Outside connect-src: refused before any connection. The local API's development server
      // is inside it in development builds only (nothing needs to listen there).
      fetch("http://127.0.0.1:3001/").catch(() => {});
      fetch("http://localhost:3000/").catch(() => {});
      setTimeout(() => done([window.__inlineRan === true, violations]), 500);
    });
    assert.equal(got[0], false);
    const directives = got[1].map(([directive, uri]) => `${directive.replace(/-elem$/, "")} ${uri}`).sort();
    assert.deepEqual(directives, ["connect-src http://127.0.0.1:3001/", "script-src inline"]);
  });

  test("JSON and binary bridge calls, the page module and shell operations work from that origin", async (t) => {
    if (!server) return t.skip("port 1420 is taken on this machine");
    const echo = await bridgeCall(browser, "__ipc/echo", { b: 1, a: "ñandú" });
    assert.equal(echo.status, 200, echo.body);
    assert.equal(echo.body, JSON.stringify({ b: 1, a: "ñandú" }));
    const size = 1024 * 1024 + 3;
    let sum = 0;
    for (let i = 0; i < size; i++) sum = (sum + (i % 251)) >>> 0;
    const bytes = await bridgeCall(browser, "__ipc/bytes", { size });
    assert.equal(bytes.status, 200, JSON.stringify(bytes));
    assert.deepEqual(bytes.body, { size, sum });
    const info = await bridgeCall(browser, "__shell/app_info");
    assert.equal(info.status, 200, info.body);
    assert.equal(JSON.parse(info.body).identifier, "com.quorella.desktop");

    const viaModule = await browser.executeAsync((done) => {
      const { invoke } = window.bridge;
      Promise.all([
        invoke("echo", { x: 1 }),
        invoke("bytes", { size: 1000 }).then((b) => [b instanceof ArrayBuffer, b.byteLength, new Uint8Array(b)[252]]),
        invoke("fail", { message: "falló a propósito" }).catch((e) => ["rejected", e.code, e.message]),
      ]).then(done, (e) => done(String(e)));
    });
    assert.deepEqual(viaModule, [{ x: 1 }, [true, 1000, 1], ["rejected", "internal", "falló a propósito"]]);
    // The window's native lane is offered to the development server's page too.
    assert.equal(await browser.execute(() => typeof window.quorellaNative?.invoke), "function");
  });

  test("events from the native side arrive", async (t) => {
    if (!server) return t.skip("port 1420 is taken on this machine");
    await browser.execute(() => (window.received.length = 0));
    const emitted = await bridgeCall(browser, "__ipc/emit", { count: 3, event: "recording-tick" });
    assert.equal(emitted.status, 200, emitted.body);
    await browser.waitUntil(async () => (await browser.execute(() => window.received.length)) >= 3, { timeout: 10000 });
    const received = await browser.execute(() => window.received);
    assert.deepEqual(received, [0, 1, 2].map((n) => ["recording-tick", { n }]));
  });

  test("navigation away from the development server is still refused", async (t) => {
    if (!server) return t.skip("port 1420 is taken on this machine");
    for (const target of ["https://example.com/", "http://localhost:1421/", "http://127.0.0.1:1420/"]) {
      await browser.execute((target) => {
        window.location.href = target;
      }, target);
      await new Promise((r) => setTimeout(r, 500));
      assert.equal(await browser.getUrl(), `${devOrigin}/`, target);
    }
  });
});
