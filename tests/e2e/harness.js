// Starts the real app under WebKitWebDriver (one driver per app session) and gives tests a
// WebdriverIO browser. The display and the session bus come from the suite (xvfb-run,
// dbus-run-session); every app gets its own data folder unless a test shares one on purpose.
import { execFile, execFileSync, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import { remote } from "webdriverio";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const build = process.env.QUORELLA_BUILD_DIR ?? path.join(root, "build");
export const appBinary = path.join(build, "src/quorella");
export const testShellBinary = path.join(build, "tests/shell/quorella-shell-test");
export const screenshotDir = process.env.QUORELLA_SCREENSHOTS ?? path.join(build, "screenshots");

export function tempDir(prefix) {
  return mkdtempSync(path.join(os.tmpdir(), prefix));
}

// The version stamped into a program (section .quorella_version).
export function stampedVersion(program) {
  const dir = tempDir("quorella-stamp-");
  try {
    const out = path.join(dir, "version");
    execFileSync("objcopy", ["-O", "binary", "--only-section=.quorella_version", program, out]);
    return readFileSync(out).toString("latin1").replace(/\0+$/, "");
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// Process ids of the direct children of `pid` (the app started by a driver, its web processes).
export function children(pid) {
  try {
    return execFileSync("pgrep", ["-P", String(pid)], { encoding: "utf8" }).split("\n").filter(Boolean).map(Number);
  } catch {
    return [];
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function waitForPort(port, ms) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    const ok = await new Promise((resolve) => {
      const socket = net.connect(port, "127.0.0.1", () => {
        socket.end();
        resolve(true);
      });
      socket.on("error", () => resolve(false));
    });
    if (ok) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`WebKitWebDriver did not listen on ${port}`);
}

// Opens the app. Options: binary, args (after --automation), env (added to the app's
// environment), dataHome (XDG_DATA_HOME; a fresh one by default).
export async function openApp({ binary = appBinary, args = [], env = {}, dataHome } = {}) {
  const ownData = !dataHome;
  dataHome ??= tempDir("quorella-data-");
  const port = await freePort();
  const driverEnv = { ...process.env, WEBKIT_DISABLE_COMPOSITING_MODE: "1", QUORELLA_WEB_CONSOLE: "1", XDG_DATA_HOME: dataHome, ...env };
  for (const [k, v] of Object.entries(driverEnv)) if (v === undefined) delete driverEnv[k];
  const driver = spawn("WebKitWebDriver", [`--port=${port}`], {
    env: driverEnv,
    stdio: ["ignore", "inherit", "inherit"],
  });
  const closed = new Promise((resolve) => driver.on("exit", resolve));
  try {
    await waitForPort(port, 10000);
    const browser = await remote({
      hostname: "127.0.0.1",
      port,
      path: "/",
      logLevel: "warn",
      connectionRetryTimeout: 60000,
      connectionRetryCount: 0,
      capabilities: {
        "webkitgtk:browserOptions": { binary, args: ["--automation", ...args] },
      },
    });
    await browser.setTimeout({ script: 30000 });
    return {
      browser,
      dataHome,
      /** Process ids of the app the driver started (to end it the hard way in a test). */
      appPids: () => children(driver.pid),
      async close() {
        const apps = children(driver.pid);
        await Promise.race([browser.deleteSession().catch(() => {}), new Promise((r) => setTimeout(r, 15000))]);
        driver.kill("SIGTERM");
        await Promise.race([closed, new Promise((r) => setTimeout(r, 5000))]);
        for (const pid of apps) {
          try {
            process.kill(pid, "SIGKILL"); // only if it outlived its session
          } catch {
            // already gone
          }
        }
        if (ownData) rmSync(dataHome, { recursive: true, force: true });
      },
    };
  } catch (error) {
    driver.kill("SIGTERM");
    await closed;
    throw error;
  }
}

// Waits until the page's document is complete.
export async function pageReady(browser) {
  await browser.waitUntil(async () => (await browser.execute(() => document.readyState)) === "complete", {
    timeout: 20000,
  });
}

// Calls the bridge from inside the page: { ok, status, type, body } where body is the text, or
// for binary answers { size, sum } (sum of all bytes mod 2^32, to compare without moving them).
export async function bridgeCall(browser, route, args) {
  return browser.executeAsync(
    (route, args, done) => {
      fetch(`quorella://localhost/${route}`, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: args === undefined || args === null ? "{}" : typeof args === "string" ? args : JSON.stringify(args),
      })
        .then(async (answer) => {
          const type = answer.headers.get("Content-Type") ?? "";
          if (type.startsWith("application/octet-stream")) {
            const bytes = new Uint8Array(await answer.arrayBuffer());
            let sum = 0;
            for (let i = 0; i < bytes.length; i++) sum = (sum + bytes[i]) >>> 0;
            done({ ok: answer.ok, status: answer.status, type, body: { size: bytes.length, sum } });
          } else {
            done({ ok: answer.ok, status: answer.status, type, body: await answer.text() });
          }
        })
        .catch((error) => done({ ok: false, status: 0, type: "", body: String(error) }));
    },
    route,
    args,
  );
}

// --- the screens as a user drives them (the recording and update checks) -----------------------

export const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `check` every 150 ms until it gives a truthy value (returned), at most `ms`.
export async function waitFor(check, ms = 20000, what = "condition") {
  const end = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await pause(150);
  }
}

// The account the suite created in quorella-local (QUORELLA_E2E_ACCOUNT, "email:password").
const [accountEmail, accountPassword] = (process.env.QUORELLA_E2E_ACCOUNT ?? "ada@example.test:secreto123").split(":");
export const e2eAccount = { email: accountEmail, password: accountPassword };

export const button = (browser, label) => browser.$(`button[aria-label="${label}"]`);
export const buttonWithText = (browser, text) => browser.$(`button=${text}`);

// The recording clock's value in seconds, or null when it is not shown.
export async function clockSeconds(browser) {
  const text = await browser.execute(() => document.querySelector('[role="timer"]')?.textContent ?? null);
  if (!text) return null;
  return text.replace(/^\D+/, "").split(":").map(Number).reduce((total, part) => total * 60 + part, 0);
}

// Signs in through the login screen and waits for the recording screen.
export async function signIn(browser, { email, password } = e2eAccount) {
  await pageReady(browser);
  const field = await browser.$("#login-email");
  await field.waitForExist({ timeout: 30000 });
  await field.setValue(email);
  await (await browser.$("#login-password")).setValue(password);
  await (await buttonWithText(browser, "Entrar")).click();
  await (await button(browser, "Iniciar grabación")).waitForExist({ timeout: 30000 });
}

// The app's window as the screen shows it, into screenshotDir/`name` (WebDriver's own screenshot
// stalls in this web view).
export async function windowScreenshot(name) {
  mkdirSync(screenshotDir, { recursive: true });
  const run = promisify(execFile);
  const ids = (await run("xdotool", ["search", "--onlyvisible", "--name", "^Quorella$"])).stdout.trim().split("\n");
  await run("import", ["-window", ids[ids.length - 1], path.join(screenshotDir, name)]);
}
