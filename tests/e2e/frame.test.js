// The window's frame driven with the real pointer (xdotool) in the real quorella window: the
// page's header moves the window, the edges resize it, a double click maximizes and restores it
// (under a window manager), the window buttons take their real width out of the page's header and
// follow its theme, and the sign-in forms answer in Spanish instead of the web view's bubbles.
// Screenshots of the frame in both themes land in $QUORELLA_SCREENSHOTS.
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { promisify } from "node:util";
import { after, before, describe, test } from "node:test";
import { openApp, pageReady, screenshotDir } from "./harness.js";

const run = promisify(execFile);
const xdotool = async (...args) => (await run("xdotool", args.map(String))).stdout.trim();
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitFor(check, ms = 10000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value || Date.now() > end) return value;
    await pause(100);
  }
}

async function windowId() {
  const ids = (await xdotool("search", "--onlyvisible", "--name", "^Quorella$")).split("\n").filter(Boolean);
  assert.equal(ids.length, 1, `windows named Quorella: ${ids}`);
  return ids[0];
}

// The window's place and size on the screen.
async function geometry(id) {
  const out = await xdotool("getwindowgeometry", "--shell", id);
  const value = Object.fromEntries(out.split("\n").map((line) => line.split("=")));
  return { x: Number(value.X), y: Number(value.Y), width: Number(value.WIDTH), height: Number(value.HEIGHT) };
}

// Presses at (x, y), moves by (dx, dy) in steps, releases.
async function dragBy(x, y, dx, dy) {
  await xdotool("mousemove", x, y);
  await xdotool("mousedown", 1);
  await pause(150);
  for (let step = 1; step <= 5; step++) {
    await xdotool("mousemove", Math.round(x + (dx * step) / 5), Math.round(y + (dy * step) / 5));
    await pause(150);
  }
  await xdotool("mouseup", 1);
}

const near = (value, expected, slack = 12) => Math.abs(value - expected) <= slack;

// A session of the hosted backend as its client keeps it, so the page opens the main window.
function plantedSession() {
  const now = Math.floor(Date.now() / 1000);
  return JSON.stringify({
    access_token: "e2e-token",
    refresh_token: "e2e-refresh",
    token_type: "bearer",
    expires_in: 3600,
    expires_at: now + 3600,
    user: { id: "00000000-0000-4000-8000-000000000001", aud: "authenticated", role: "authenticated", email: "ada@example.test" },
  });
}

async function screenshot(name) {
  mkdirSync(screenshotDir, { recursive: true });
  const file = path.join(screenshotDir, name);
  await run("import", ["-window", "root", file]);
  return file;
}

// Mean brightness (0..1) of a rectangle of a screenshot.
async function brightness(file, { x, y, width, height }) {
  const { stdout } = await run("/usr/bin/convert", [file, "-crop", `${width}x${height}+${x}+${y}`, "+repage", "-colorspace", "Gray", "-format", "%[fx:mean]", "info:"]);
  return Number(stdout);
}

describe("the window's frame", () => {
  let app;
  let browser;
  let id;
  before(async () => {
    app = await openApp();
    browser = app.browser;
    await pageReady(browser);
    await browser.waitUntil(async () => browser.execute(() => document.querySelector("header[data-drag-region]") !== null), { timeout: 20000 });
    id = await windowId();
  });
  after(async () => {
    await app?.close();
  });

  // The header's point `left` pixels from its left end, on the screen.
  async function headerPoint(left = 400) {
    const rect = await browser.execute(() => {
      const r = document.querySelector("header[data-drag-region]").getBoundingClientRect();
      return { top: r.top, height: r.height };
    });
    const where = await geometry(id);
    return { x: where.x + left, y: Math.round(where.y + rect.top + rect.height / 2) };
  }

  test("dragging the page's header moves the window; a click there stays a click", async () => {
    const before = await geometry(id);
    const start = await headerPoint();
    await dragBy(start.x, start.y, 120, 70);
    const after = await waitFor(async () => {
      const g = await geometry(id);
      return near(g.x, before.x + 120) && near(g.y, before.y + 70) ? g : null;
    });
    assert.ok(after, `moved from ${JSON.stringify(before)} to ${JSON.stringify(await geometry(id))}`);
    assert.equal(after.width, before.width);

    // A press without a move does not start a drag: the page still gets its click.
    await browser.execute(() => {
      window.__headerClicks = 0;
      document.querySelector("header[data-drag-region]").addEventListener("click", () => (window.__headerClicks += 1));
    });
    const point = await headerPoint();
    await xdotool("mousemove", point.x, point.y);
    await xdotool("click", 1);
    assert.equal(await waitFor(() => browser.execute(() => window.__headerClicks)), 1);
    assert.deepEqual(await geometry(id), after);
  });

  test("the window's right and bottom edges resize it", async () => {
    // (the bottom edge is pulled up: the window's lower end is near the screen's)
    const before = await geometry(id);
    await dragBy(before.x + before.width - 2, before.y + Math.round(before.height / 2), 90, 0);
    const wider = await waitFor(async () => {
      const g = await geometry(id);
      return near(g.width, before.width + 90) ? g : null;
    });
    assert.ok(wider, `width ${before.width} → ${(await geometry(id)).width}`);
    await dragBy(wider.x + Math.round(wider.width / 2), wider.y + wider.height - 2, 0, -40);
    const shorter = await waitFor(async () => {
      const g = await geometry(id);
      return near(g.height, wider.height - 40) ? g : null;
    });
    assert.ok(shorter, `height ${wider.height} → ${(await geometry(id)).height}`);
  });

  test("forms answer in Spanish in the page, never with the web view's bubble", async () => {
    const submit = async (name) => {
      const button = await browser.$(`button=${name}`);
      await button.click();
    };
    const alertText = async () =>
      waitFor(() => browser.execute(() => document.querySelector('[role="alert"]')?.textContent ?? null));
    const invalidFields = () => browser.execute(() => [...document.querySelectorAll("input")].filter((i) => i.matches(":invalid")).length);

    // Login, nothing typed: the form is checked by the page (the browser would stop the submit).
    await submit("Entrar");
    assert.equal(await alertText(), "Escribe tu correo.");

    await (await browser.$("button=Regístrate")).click();
    await (await browser.$("#register-name")).setValue("Ada");
    await (await browser.$("#register-email")).setValue("ada@example");
    await (await browser.$("#register-password")).setValue("12345");
    assert.ok((await invalidFields()) >= 1, "the web view does consider the password too short");
    await submit("Crear cuenta");
    assert.equal(await alertText(), "La contraseña debe tener al menos 6 caracteres.");
    await (await browser.$("#register-email")).setValue("ada example");
    await (await browser.$("#register-password")).setValue("123456");
    await submit("Crear cuenta");
    assert.equal(await alertText(), "Revisa que el correo esté bien escrito.");
    // No validation bubble: the page's own text is what shows, in the window's pixels too.
    const validation = await browser.execute(() => [...document.querySelectorAll("form")].map((f) => f.noValidate));
    assert.deepEqual(validation, [true]);
    await screenshot("forms-spanish.png");
    await (await browser.$("button=Inicia sesión")).click();
  });

  test("the window buttons keep their real width free in the header and follow the page's theme", async () => {
    await browser.execute((session) => {
      localStorage.setItem("sb-127-auth-token", session);
      localStorage.setItem("quorella-theme", "light");
    }, plantedSession());
    await browser.refresh();
    await pageReady(browser);
    const header = await browser.$("header*=IA Activa");
    await header.waitForExist({ timeout: 20000 });

    const layout = await browser.execute(() => {
      const strip = parseFloat(getComputedStyle(document.documentElement).getPropertyValue("--window-controls-width"));
      const label = [...document.querySelectorAll("header div")].find((d) => d.textContent?.trim() === "IA Activa");
      return { strip, right: label.getBoundingClientRect().right, width: window.innerWidth };
    });
    // The strip holds minimize, maximize and close: wider than the 96 px the header used to leave.
    assert.ok(layout.strip > 96 && layout.strip < 260, `strip width ${layout.strip}`);
    assert.ok(layout.right <= layout.width - layout.strip, `"IA Activa" ends at ${layout.right}, strip starts at ${layout.width - layout.strip}`);

    const g = await geometry(id);
    const corner = { x: g.x + g.width - Math.round(layout.strip), y: g.y + 2, width: Math.round(layout.strip) - 2, height: 36 };
    const themes = {};
    for (const theme of ["light", "dark"]) {
      await browser.execute((t) => {
        localStorage.setItem("quorella-theme", t);
        document.documentElement.classList.toggle("dark", t === "dark");
      }, theme);
      await pause(800);
      const file = await screenshot(`frame-${theme}.png`);
      themes[theme] = await brightness(file, corner);
    }
    assert.ok(themes.light > 0.75, `light strip brightness ${themes.light}`);
    assert.ok(themes.dark < 0.3, `dark strip brightness ${themes.dark}`);
  });

  test("under a window manager a double click on the header maximizes, another restores", async () => {
    const wm = spawn("openbox", ["--sm-disable"], { stdio: "ignore" });
    try {
      const managed = await waitFor(async () => {
        try {
          return (await run("xprop", ["-root", "_NET_SUPPORTING_WM_CHECK"])).stdout.includes("window id");
        } catch {
          return false;
        }
      });
      assert.ok(managed, "the window manager did not start");
      await pause(500);
      const screen = await browser.execute(() => [screen.width, screen.height]);
      const before = await browser.execute(() => [window.innerWidth, window.innerHeight]);
      const point = await headerPoint(300);
      await xdotool("mousemove", point.x, point.y);
      await xdotool("click", "--repeat", 2, "--delay", 60, 1);
      const maximized = await waitFor(async () => {
        const inner = await browser.execute(() => [window.innerWidth, window.innerHeight]);
        return inner[0] === screen[0] ? inner : null;
      });
      assert.ok(maximized, `not maximized: ${await browser.execute(() => [window.innerWidth, window.innerHeight])}`);
      await pause(800); // past the double-click time: the next two presses are a new pair
      const again = await headerPoint(300);
      await xdotool("mousemove", again.x, again.y);
      await xdotool("click", "--repeat", 2, "--delay", 60, 1);
      const restored = await waitFor(async () => {
        const inner = await browser.execute(() => [window.innerWidth, window.innerHeight]);
        return inner[0] < screen[0] - 50 ? inner : null;
      });
      assert.ok(restored, `still maximized (it was ${before} before)`);
    } finally {
      wm.kill("SIGTERM");
      await new Promise((resolve) => (wm.exitCode !== null ? resolve() : wm.on("exit", resolve)));
    }
  });
});
