// The bridge between page and native side, on the real shell with the test page and the test
// router (tests/shell/test_router.hpp) in front of the application's router.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { bridgeCall, openApp, pageReady, testShellBinary } from "./harness.js";

describe("bridge", () => {
  let app;
  let browser;
  before(async () => {
    app = await openApp({ binary: testShellBinary });
    browser = app.browser;
    await pageReady(browser);
    await browser.waitUntil(async () => (await browser.$("#ready").getText()) === "lista", { timeout: 20000 });
  });
  after(async () => app?.close());

  test("a JSON call comes back with its member order", async () => {
    const args = { b: 1, a: "ñandú", nested: { z: [1, 2, null] } };
    const got = await bridgeCall(browser, "__ipc/echo", args);
    assert.equal(got.status, 200);
    assert.equal(got.type, "application/json");
    assert.equal(got.body, JSON.stringify(args));
  });

  test("the page module resolves JSON and binary answers and rejects with the code and the text", async () => {
    const got = await browser.executeAsync((done) => {
      const { invoke } = window.bridge;
      Promise.all([
        invoke("echo", { x: 1 }),
        invoke("bytes", { size: 1000 }).then((b) => [b instanceof ArrayBuffer, b.byteLength, new Uint8Array(b)[252]]),
        invoke("fail", { code: "not_found", message: "Esa grabación ya no está en el equipo." })
          .catch((e) => ["rejected", e instanceof Error, e.code, e.message]),
        invoke("no_such_command").catch((e) => ["rejected", e instanceof Error, e.code, e.message]),
      ]).then(done, (e) => done(String(e)));
    });
    assert.deepEqual(got, [
      { x: 1 },
      [true, 1000, 1],
      ["rejected", true, "not_found", "Esa grabación ya no está en el equipo."],
      ["rejected", true, "unknown_command", "No existe el comando «no_such_command»."],
    ]);
  });

  test("a binary answer arrives byte for byte", async () => {
    const size = 3 * 1024 * 1024 + 7;
    let sum = 0;
    for (let i = 0; i < size; i++) sum = (sum + (i % 251)) >>> 0;
    const got = await bridgeCall(browser, "__ipc/bytes", { size });
    assert.equal(got.status, 200);
    assert.equal(got.type, "application/octet-stream");
    assert.deepEqual(got.body, { size, sum });
  });

  test("the native lane carries JSON, raw bytes and refusals like the scheme, and the page cannot replace it", async () => {
    const size = 5 * 1024 * 1024 + 3;
    let sum = 0;
    for (let i = 0; i < size; i++) sum = (sum + (i % 251)) >>> 0;
    const got = await browser.executeAsync((size, done) => {
      const lane = window.quorellaNative;
      const settled = (p) => p.then((v) => ["ok", v], (e) => ["rejected", e instanceof Error, e.code, e.message]);
      const checksum = (buffer) => {
        const bytes = new Uint8Array(buffer);
        let sum = 0;
        for (let i = 0; i < bytes.length; i++) sum = (sum + bytes[i]) >>> 0;
        bytes[0] = 99; // the page may write into its own buffer
        return { size: bytes.length, sum, first: bytes[0] };
      };
      window.quorellaNative = null;
      Promise.all([
        settled(lane.invoke("echo", { b: [1, "ñ"], a: null })),
        lane.invoke("bytes", { size }).then(checksum),
        lane.invoke("bytes", { size: 0 }).then((b) => [b instanceof ArrayBuffer, b.byteLength]),
        settled(lane.invoke("fail", { code: "not_found", message: "Esa grabación ya no está en el equipo." })),
        settled(lane.invoke("unknown")),
        settled(lane.invoke("Bad-Name")),
        settled(lane.invoke("echo", [1, 2])),
        // each call gets its own answer, whatever the order they end in
        Promise.all([...Array(40).keys()].map((i) => lane.invoke("echo", { i }))).then((v) => v.map((x) => x.i)),
      ]).then((results) => done({ kept: window.quorellaNative === lane, frozen: Object.isFrozen(lane), results }),
        (e) => done(String(e)));
    }, size);
    assert.equal(got.kept, true);
    assert.equal(got.frozen, true);
    assert.deepEqual(got.results, [
      ["ok", { b: [1, "ñ"], a: null }],
      { size, sum, first: 99 },
      [true, 0],
      ["rejected", true, "not_found", "Esa grabación ya no está en el equipo."],
      ["rejected", true, "unknown_command", "No existe el comando «unknown»."],
      ["rejected", true, "unknown_command", "Esa llamada no existe."],
      ["rejected", true, "invalid_argument", "Los argumentos de echo no son un objeto JSON."],
      [...Array(40).keys()],
    ]);
  });

  test("the bridge refuses what it cannot run, with a code and its own Spanish text", async () => {
    const cases = [
      ["__ipc/unknown", "{}", 400, "unknown_command", "No existe el comando «unknown»."],
      ["__shell/format_disk", "{}", 400, "unknown_command", "No existe el comando «format_disk»."],
      ["__ipc/echo", "[1,2]", 400, "invalid_argument", "Los argumentos de echo no son un objeto JSON."],
      ["__ipc/echo", "{oops", 400, "invalid_argument", "Los argumentos de echo no son un objeto JSON."],
      ["__ipc/Bad-Name", "{}", 400, "unknown_command", "Esa llamada no existe."],
      ["__other/x", "{}", 400, "unknown_command", "Esa llamada no existe."],
      ["__shell/open_url", "{}", 400, "invalid_argument", "Falta el argumento «url» de open_url."],
      ["__shell/open_url", '{"url":5}', 400, "invalid_argument", "El argumento «url» de open_url debe ser un texto."],
      ["__shell/open_url", "[]", 400, "invalid_argument", "Los argumentos de open_url no son un objeto JSON."],
      ["__shell/http_fetch", '{"requestId":"1","method":"GET","url":"http://localhost:3000/","headers":[]}', 400,
        "invalid_argument", "El argumento «headers» de http_fetch debe ser un objeto de textos o null."],
    ];
    for (const [route, body, status, code, message] of cases) {
      const got = await bridgeCall(browser, route, body);
      assert.equal(got.status, status, route);
      assert.match(got.type, /^application\/json/);
      assert.deepEqual(JSON.parse(got.body), { code, message }, route);
    }
  });

  test("events from engine threads reach every listener in order", async () => {
    const got = await browser.executeAsync((done) => {
      const { invoke, listen } = window.bridge;
      const seen = [];
      listen("recording-tick", (p) => seen.push(["a", p.n])).then(async (unlistenA) => {
        const unlistenB = await listen("recording-tick", (p) => seen.push(["b", p.n]));
        await invoke("emit", { count: 50 });
        await new Promise((r) => setTimeout(r, 200));
        unlistenA();
        await invoke("emit", { count: 2 });
        await new Promise((r) => setTimeout(r, 200));
        unlistenB();
        done(seen);
      });
    });
    const a = got.filter(([who]) => who === "a").map(([, n]) => n);
    const b = got.filter(([who]) => who === "b").map(([, n]) => n);
    assert.deepEqual(a, [...Array(50).keys()]);
    assert.deepEqual(b, [...Array(50).keys(), 0, 1]);
    const failed = await browser.executeAsync((done) => {
      window.bridge.invoke("emit", { count: 1, event: "recording-failed" }).then(() =>
        setTimeout(() => done(window.received.filter(([e]) => e === "recording-failed")), 200));
    });
    assert.deepEqual(failed, [["recording-failed", { n: 0 }]]);
  });

  test("events reach the page through the extension, whatever the page did to window.dispatchEvent", async () => {
    const got = await browser.executeAsync((done) => {
      const { invoke, listen } = window.bridge;
      const seen = [];
      const own = window.dispatchEvent;
      listen("recording-tick", (p) => seen.push(p.n)).then(async (unlisten) => {
        window.dispatchEvent = () => { throw new Error("replaced"); };
        await invoke("emit", { count: 3 });
        await new Promise((r) => setTimeout(r, 200));
        window.dispatchEvent = own;
        unlisten();
        done(seen);
      });
    });
    assert.deepEqual(got, [0, 1, 2]);
  });

  test("application info", async () => {
    const got = await bridgeCall(browser, "__shell/app_info");
    const info = JSON.parse(got.body);
    assert.equal(info.name, "Quorella");
    assert.equal(info.version, "0.1.5");
    assert.equal(info.identifier, "com.quorella.desktop");
    assert.match(info.shellVersion, /^\d+\.\d+\.\d+$/);
  });
});
