// The real quorella executable in its window: size, page policy, storage, links, opener,
// native HTTP scope, and a screenshot for a person to look at.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import http from "node:http";
import { existsSync, mkdirSync, readFileSync, writeFileSync, chmodSync, rmSync } from "node:fs";
import path from "node:path";
import { promisify } from "node:util";
import { after, before, describe, test } from "node:test";
import { appBinary, bridgeCall, children, openApp, pageReady, screenshotDir, tempDir, testShellBinary } from "./harness.js";

const run = promisify(execFile);

// A fake system browser: registered for https in the app's own data and config folders, it
// writes the address it was given to a file.
function fakeBrowser() {
  const home = tempDir("quorella-browser-");
  const dataHome = path.join(home, "data");
  const configHome = path.join(home, "config");
  const opened = path.join(home, "opened.txt");
  mkdirSync(path.join(dataHome, "applications"), { recursive: true });
  mkdirSync(configHome, { recursive: true });
  const script = path.join(home, "browser.sh");
  writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$@" >> '${opened}'\n`);
  chmodSync(script, 0o755);
  writeFileSync(
    path.join(dataHome, "applications", "fake-browser.desktop"),
    `[Desktop Entry]\nType=Application\nName=Fake browser\nExec=${script} %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;x-scheme-handler/mailto;\n`,
  );
  writeFileSync(
    path.join(configHome, "mimeapps.list"),
    "[Default Applications]\nx-scheme-handler/https=fake-browser.desktop\nx-scheme-handler/http=fake-browser.desktop\nx-scheme-handler/mailto=fake-browser.desktop\n",
  );
  return {
    dataHome,
    env: { XDG_CONFIG_HOME: configHome },
    opened: () => (existsSync(opened) ? readFileSync(opened, "utf8").split("\n").filter(Boolean) : []),
    remove: () => rmSync(home, { recursive: true, force: true }),
  };
}

// Puts a recording into the app's store as the engine would have left it.
function plantRecording(dataHome, id, size) {
  const dir = path.join(dataHome, "com.quorella.desktop", "recordings");
  mkdirSync(dir, { recursive: true });
  const bytes = Buffer.alloc(size);
  for (let i = 0; i < size; i++) bytes[i] = (i * 7 + 3) % 256;
  writeFileSync(path.join(dir, `${id}.mp3`), bytes);
  const meta = { id, startedAtMs: Date.now() - 60000, seconds: 12.5, finished: false, systemAudio: true };
  writeFileSync(path.join(dir, `${id}.json`), JSON.stringify(meta, null, 2));
  let sum = 0;
  for (const b of bytes) sum = (sum + b) >>> 0;
  return { meta, size, sum, file: path.join(dir, `${id}.mp3`) };
}

async function waitFor(check, ms = 10000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) return value;
    await new Promise((r) => setTimeout(r, 100));
  }
}

describe("the real app", () => {
  let app;
  let browser;
  let fake;
  let recording;
  let exportPath;
  before(async () => {
    fake = fakeBrowser();
    recording = plantRecording(fake.dataHome, "19b2c3d4e5f-a1", 2 * 1024 * 1024 + 5);
    exportPath = path.join(fake.dataHome, "exported.mp3");
    app = await openApp({ dataHome: fake.dataHome, env: { ...fake.env, QUORELLA_TEST_SAVE_PATH: exportPath } });
    browser = app.browser;
    await pageReady(browser);
  });
  after(async () => {
    await app?.close();
    fake?.remove();
  });

  test("opens 1000×700 and cannot shrink below 800×600", async () => {
    const inner = await browser.execute(() => [window.innerWidth, window.innerHeight]);
    assert.deepEqual(inner, [1000, 700]);
    const { stdout } = await run("xdotool", ["search", "--onlyvisible", "--name", "^Quorella$"]);
    assert.equal(stdout.trim().split("\n").length, 1);
    await browser.setWindowRect(null, null, 500, 400);
    await new Promise((r) => setTimeout(r, 300));
    const shrunk = await browser.execute(() => [window.innerWidth, window.innerHeight]);
    assert.ok(shrunk[0] >= 800 && shrunk[1] >= 600, `shrunk to ${shrunk}`);
    await browser.setWindowRect(null, null, 1000, 700);
  });

  test("the sign-in screen shows its poster without setting up a media player", async () => {
    const poster = await browser.$('[data-testid="auth-media"] img');
    await poster.waitForExist({ timeout: 20000 });
    await browser.waitUntil(() => browser.execute((img) => img.complete && img.naturalWidth > 0, poster), { timeout: 10000 });
    assert.equal(await browser.execute(() => document.querySelectorAll("video").length), 0);
    // The page's process (a child of the app's) has loaded no media framework plugin (WebKit links
    // the framework's library itself; its plugins load when a player is set up).
    const web = app
      .appPids()
      .flatMap((pid) => children(pid))
      .filter((pid) => readFileSync(`/proc/${pid}/cmdline`, "utf8").includes("WebKitWebProcess"));
    assert.equal(web.length, 1);
    assert.doesNotMatch(readFileSync(`/proc/${web[0]}/maps`, "utf8"), /\/gstreamer-1\.0\//);
  });

  test("once the window stops painting it keeps no X shared-memory image", async () => {
    const [pid] = app.appPids();
    // Resident kB of the process's System V shared memory (cairo's pool of paint buffers).
    const sharedKb = () =>
      readFileSync(`/proc/${pid}/smaps`, "utf8")
        .split(/\n(?=[0-9a-f]+-[0-9a-f]+ )/)
        .filter((mapping) => mapping.split("\n")[0].includes("SYSV"))
        .reduce((kb, mapping) => kb + Number(/^Rss:\s+(\d+)/m.exec(mapping)?.[1] ?? 0), 0);
    // A full-window buffer is 1000×700×4 bytes (2.7 MB); a few small ones may stay for icons.
    const settled = await waitFor(() => sharedKb() < 1024, 20000);
    assert.ok(settled, `${sharedKb()} kB of X shared memory still resident`);
  });

  test("serves the page with its security policy, which blocks inline scripts", async () => {
    const headers = await browser.executeAsync((done) => {
      fetch("/").then((r) => done([r.headers.get("Content-Type"), r.headers.get("Content-Security-Policy")]));
    });
    assert.equal(headers[0], "text/html; charset=utf-8");
    assert.match(headers[1], /^default-src 'self'; img-src 'self' data: blob:; .*script-src 'self'; connect-src 'self' quorella:\/\/localhost /);
    const blocked = await browser.executeAsync((done) => {
      let violation = null;
      document.addEventListener("securitypolicyviolation", (e) => (violation = e.violatedDirective), { once: true });
      const s = document.createElement("script");
      s.textContent = "window.__inlineRan = true;";
      document.head.append(s);
      setTimeout(() => done([window.__inlineRan === true, violation]), 300);
    });
    assert.equal(blocked[0], false);
    assert.match(blocked[1], /^script-src/);
  });

  test("the engine's commands answer JSON and raw bytes through the bridge", async () => {
    const backend = await bridgeCall(browser, "__ipc/system_audio_backend");
    assert.equal(backend.status, 200);
    assert.equal(backend.type, "application/json");
    assert.equal(typeof JSON.parse(backend.body), "string");

    const pending = await bridgeCall(browser, "__ipc/pending_recordings");
    assert.equal(pending.status, 200, pending.body);
    assert.equal(pending.body, JSON.stringify([recording.meta]));

    const read = await bridgeCall(browser, "__ipc/read_recording", { id: recording.meta.id });
    assert.equal(read.status, 200);
    assert.equal(read.type, "application/octet-stream");
    assert.deepEqual(read.body, { size: recording.size, sum: recording.sum });

    const bad = await bridgeCall(browser, "__ipc/read_recording", { id: "../../etc/passwd" });
    assert.equal(bad.status, 500);
    assert.deepEqual(JSON.parse(bad.body), { code: "invalid_argument", message: "La grabación solicitada no es válida." });
    const missing = await bridgeCall(browser, "__ipc/read_recording", {});
    assert.equal(missing.status, 400);

    // The app's web extension is found next to the executable and carries the same answers.
    const lane = await browser.executeAsync((id, done) => {
      const settled = (p) => p.then((v) => ["ok", v], (e) => ["rejected", e.code, e.message]);
      Promise.all([
        window.quorellaNative.invoke("read_recording", { id }).then((buffer) => {
          const bytes = new Uint8Array(buffer);
          let sum = 0;
          for (let i = 0; i < bytes.length; i++) sum = (sum + bytes[i]) >>> 0;
          return { size: bytes.length, sum };
        }),
        settled(window.quorellaNative.invoke("read_recording", { id: "../../etc/passwd" })),
        settled(window.quorellaNative.invoke("pending_recordings", {})),
      ]).then(done, (e) => done(String(e)));
    }, recording.meta.id);
    assert.deepEqual(lane, [
      { size: recording.size, sum: recording.sum },
      ["rejected", "invalid_argument", "La grabación solicitada no es válida."],
      ["ok", [recording.meta]],
    ]);
  });

  test("the sound module and libpulse are loaded only once the page asks for sound", async () => {
    const [pid] = app.appPids();
    const mapped = () => readFileSync(`/proc/${pid}/maps`, "utf8");
    assert.doesNotMatch(mapped(), /libpulse|quorella-pulse\.so/);
    // Listed, or (no sound server here) refused in Spanish: either way the module was opened for it.
    const devices = await bridgeCall(browser, "__ipc/input_devices");
    assert.ok(devices.status === 200 || JSON.parse(devices.body).code === "unavailable", devices.body);
    assert.match(mapped(), /quorella-pulse\.so/);
  });

  test("save_recording copies the file where the (test-set) dialog says", async () => {
    const got = await bridgeCall(browser, "__ipc/save_recording", { id: recording.meta.id });
    assert.equal(got.status, 200, got.body);
    assert.equal(got.body, "true");
    assert.deepEqual(readFileSync(exportPath), readFileSync(recording.file));
  });

  test("refuses an unknown command with the bridge's text", async () => {
    const got = await bridgeCall(browser, "__ipc/format_disk");
    assert.equal(got.status, 400);
    assert.deepEqual(JSON.parse(got.body), { code: "unknown_command", message: "No existe el comando «format_disk»." });
  });

  test("never navigates away from its own origin", async () => {
    await browser.execute(() => {
      window.location.href = "https://example.com/";
    });
    await new Promise((r) => setTimeout(r, 500));
    assert.match(await browser.getUrl(), /^quorella:\/\/localhost\//);
    const opened = await browser.execute(() => window.open("https://example.com/") === null);
    assert.equal(opened, true);
  });

  test("shell open refuses files and scripts and opens web pages in the browser", async () => {
    for (const url of ["file:///etc/passwd", "javascript:alert(1)", "quorella-desktop://auth/callback", "ftp://example.com/x"]) {
      const got = await bridgeCall(browser, "__shell/open_url", { url });
      assert.equal(got.status, 500, url);
      assert.deepEqual(JSON.parse(got.body), { code: "forbidden", message: "No está permitido abrir esa dirección." }, url);
    }
    const got = await bridgeCall(browser, "__shell/open_url", { url: "https://example.com/actas/42?x=1&y=2" });
    assert.equal(got.status, 200, got.body);
    assert.equal(got.body, "null");
    const opened = await waitFor(() => fake.opened().length > 0 && fake.opened());
    assert.deepEqual(opened, ["https://example.com/actas/42?x=1&y=2"]);
  });

  test("native HTTP refuses hosts outside its scope, and libcurl is loaded only for it", async () => {
    const [pid] = app.appPids();
    const mapped = () => readFileSync(`/proc/${pid}/maps`, "utf8");
    assert.doesNotMatch(mapped(), /libcurl|libssl|libgnutls/);
    for (const url of ["http://127.0.0.1:54321/auth/v1/health", "https://example.com/api/me", "file:///etc/passwd",
                       "http://localhost:3000@example.com/"]) {
      const got = await bridgeCall(browser, "__shell/http_fetch", { requestId: "r1", method: "GET", url, headers: {}, body: null });
      assert.equal(got.status, 500, url);
      assert.deepEqual(JSON.parse(got.body), { code: "forbidden", message: "La aplicación no puede hacer solicitudes a esa dirección." }, url);
    }
    assert.match(mapped(), /libcurl\.so\.4/);
  });

  test("native HTTP carries method, headers and body inside its scope, and cancels", async (t) => {
    // The local API's address (http://localhost:3000), served by this test on loopback.
    const held = [];
    const handler = (req, res) => {
      let body = "";
      req.on("data", (c) => (body += c));
      req.on("end", () => {
        if (req.url === "/echo") {
          res.writeHead(201, "Created", { "Content-Type": "application/json", "X-Reply": "yes" });
          res.end(JSON.stringify({ method: req.method, test: req.headers["x-test"] ?? null, body }));
        } else if (req.url === "/redirect-in") {
          res.writeHead(307, { Location: "/echo" });
          res.end();
        } else if (req.url === "/redirect-out") {
          res.writeHead(302, { Location: "https://example.com/" });
          res.end();
        } else {
          held.push(res); // /slow: never answered
        }
      });
    };
    const servers = [];
    for (const host of ["127.0.0.1", "::1"]) {
      const server = http.createServer(handler);
      const ok = await new Promise((resolve) => {
        server.once("error", () => resolve(false));
        server.listen(3000, host, () => resolve(true));
      });
      if (ok) servers.push(server);
      else if (host === "127.0.0.1") {
        t.skip("port 3000 is taken on this machine");
        return;
      }
    }
    try {
      const fetchArgs = (requestId, method, url, body = null) => ({ requestId, method, url, headers: { "X-Test": "prueba-1" }, body });
      const echo = await bridgeCall(browser, "__shell/http_fetch", fetchArgs("a", "POST", "http://localhost:3000/echo", '{"x":1}'));
      assert.equal(echo.status, 200, echo.body);
      const answer = JSON.parse(echo.body);
      assert.equal(answer.status, 201);
      assert.equal(answer.statusText, "Created");
      assert.equal(answer.url, "http://localhost:3000/echo");
      assert.equal(answer.headers["x-reply"], "yes");
      assert.deepEqual(JSON.parse(answer.body), { method: "POST", test: "prueba-1", body: '{"x":1}' });

      const followed = JSON.parse((await bridgeCall(browser, "__shell/http_fetch", fetchArgs("b", "PUT", "http://localhost:3000/redirect-in", "z"))).body);
      assert.equal(followed.url, "http://localhost:3000/echo");
      assert.deepEqual(JSON.parse(followed.body), { method: "PUT", test: "prueba-1", body: "z" });

      const out = await bridgeCall(browser, "__shell/http_fetch", fetchArgs("c", "GET", "http://localhost:3000/redirect-out"));
      assert.equal(out.status, 500);
      assert.equal(JSON.parse(out.body).message, "La aplicación no puede hacer solicitudes a esa dirección.");

      const cancelled = await browser.executeAsync((done) => {
        const post = (op, args) => fetch(`quorella://localhost/__shell/${op}`, { method: "POST", body: JSON.stringify(args) });
        const pending = post("http_fetch", { requestId: "slow-1", method: "GET", url: "http://localhost:3000/slow", headers: {}, body: null });
        setTimeout(() => post("http_cancel", { requestId: "slow-1" }), 300);
        pending.then(async (r) => done([r.status, await r.json()]));
      });
      assert.deepEqual(cancelled, [500, { code: "unavailable", message: "Solicitud cancelada." }]);
    } finally {
      for (const res of held) res.destroy();
      await Promise.all(servers.map((s) => new Promise((r) => s.close(r))));
    }
  });

  test("a screenshot for a person to look at", async () => {
    mkdirSync(screenshotDir, { recursive: true });
    // The whole window as the X server shows it (buttons included). WebDriver's own screenshot
    // needs the compositing mode that the tests switch off.
    const file = path.join(screenshotDir, "window.png");
    const { stdout } = await run("xdotool", ["search", "--onlyvisible", "--name", "^Quorella$"]);
    await run("import", ["-window", stdout.trim().split("\n")[0], file]);
    assert.ok(readFileSync(file).length > 1000);
  });
});

describe("the real save dialog", () => {
  test("save_recording through the GTK dialog, answered like a person would", async () => {
    const dataHome = tempDir("quorella-data-");
    const recordingHere = plantRecording(dataHome, "19b2c3d4e60-b2", 64 * 1024);
    const target = path.join(dataHome, "mi-reunion.mp3");
    const app = await openApp({ dataHome });
    try {
      await pageReady(app.browser);
      await app.browser.execute((id) => {
        window.saved = null;
        fetch("quorella://localhost/__ipc/save_recording", { method: "POST", body: JSON.stringify({ id }) })
          .then((r) => r.text())
          .then((t) => (window.saved = t));
      }, recordingHere.meta.id);
      const person = await run("bash", ["-c",
        `timeout 30 xdotool search --sync --onlyvisible --name '^Guardar archivo$' windowfocus --sync ` +
        `key --delay 50 ctrl+a type --delay 20 '${target}' && sleep 0.3 && xdotool key Return`]);
      assert.equal(person.stderr.trim(), "");
      const saved = await waitFor(() => app.browser.execute(() => window.saved), 20000);
      assert.equal(saved, "true");
      assert.deepEqual(readFileSync(target), readFileSync(recordingHere.file));
    } finally {
      await app.close();
      rmSync(dataHome, { recursive: true, force: true });
    }
  });
});

describe("storage and links across processes", () => {
  test("localStorage survives a restart", async () => {
    const dataHome = tempDir("quorella-data-");
    try {
      let app = await openApp({ dataHome });
      await pageReady(app.browser);
      await app.browser.execute(() => localStorage.setItem("quorella:trim-silence", "false"));
      await app.close();
      app = await openApp({ dataHome });
      await pageReady(app.browser);
      const value = await app.browser.execute(() => localStorage.getItem("quorella:trim-silence"));
      await app.close();
      assert.equal(value, "false");
      assert.ok(existsSync(path.join(dataHome, "com.quorella.desktop", "webview")));
    } finally {
      rmSync(dataHome, { recursive: true, force: true });
    }
  });

  test("the start link, and a second launch's links reach the running app as data", async () => {
    // The test page does not subscribe by itself, so the test sees every link; the second
    // launches are the real executable.
    const start = "quorella-desktop://auth/callback?code=start";
    const app = await openApp({ binary: testShellBinary, args: [start] });
    try {
      const { browser } = app;
      await pageReady(browser);
      const current = await bridgeCall(browser, "__shell/deep_link_current");
      assert.deepEqual(JSON.parse(current.body), [start]);

      // A link that arrives before the page listens is kept for it.
      const early = "quorella-desktop://auth/callback?code=early&x=$(touch%20/tmp/pwned)";
      const second = await run(appBinary, [early], { timeout: 20000 });
      assert.equal(second.stderr.includes("error while running"), false);
      await browser.execute(() => {
        window.links = [];
        window.addEventListener("quorella-bridge-event", (e) => {
          if (e.detail.event === "deep-link") window.links.push(...e.detail.payload);
        });
      });
      await bridgeCall(browser, "__shell/deep_link_listen");
      const late = "quorella-desktop://auth/callback?error=access_denied&error_description=No%20autorizado";
      await run(appBinary, [late], { timeout: 20000 });
      const links = await waitFor(async () => {
        const got = await browser.execute(() => window.links);
        return got.length >= 2 && got;
      });
      assert.deepEqual(links, [early, late]);
      assert.match(await browser.getUrl(), /^quorella:\/\/localhost\//);
      assert.equal(existsSync("/tmp/pwned"), false);
    } finally {
      await app.close();
    }
  });

  test("a link the user follows opens in the browser, not in the window", async () => {
    const fake = fakeBrowser();
    const app = await openApp({ binary: testShellBinary, dataHome: fake.dataHome, env: fake.env });
    try {
      await pageReady(app.browser);
      await app.browser.$("#external").click();
      const opened = await waitFor(() => fake.opened().length > 0 && fake.opened());
      assert.deepEqual(opened, ["https://example.com/docs"]);
      assert.match(await app.browser.getUrl(), /^quorella:\/\/localhost\//);
    } finally {
      await app.close();
      fake.remove();
    }
  });
});
