// The main road in the real window: a new account records a meeting of Spanish speech from the
// private PulseAudio server's microphone, generates its minutes on quorella-local, opens them in
// the (fake) system browser, finds them in "Mis actas", and the recording leaves the store. Then
// the app is quit while a job is being transcribed and started again: the job is taken up, its
// minutes saved exactly once and its recording leaves the store. A second account, signed in
// while the first one's job runs, sees none of the first's minutes nor that job; the first account,
// back, takes the job up and saves its minutes.
// Screenshots of the progress and completion cards and of the history, in both themes, land in
// $QUORELLA_SCREENSHOTS.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { promisify } from "node:util";
import { mkdirSync, rmSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { openApp, pageReady, screenshotDir, tempDir } from "../harness.js";
import { accessToken, API, apiGet, fakeBrowser, feed, pause, speech, startLocal, storedRecordings, webPage } from "./services.js";

const run = promisify(execFile);

const TRANSCRIPT =
  "Buenos días a todos. Revisamos el presupuesto del trimestre. Acordamos contratar dos personas para soporte. " +
  "Laura enviará el informe el viernes.";
const SPOKEN =
  "Buenos días a todos. Hoy revisamos el presupuesto del trimestre y acordamos contratar a dos personas para soporte. " +
  "Laura enviará el informe el viernes. Gracias por venir.";
const PASSWORD = "secreto-del-camino";
const FIRST = { name: "Ada Pérez", email: "ada@example.test" };
const SECOND = { name: "Bruno Díaz", email: "bruno@example.test" };

let local;
let voice;
let dataHome;
let browserFake;
let app;

const step = { wait: 30000 };

/** A button by its text or its accessible label. */
async function button(name) {
  const found = await app.browser.$(`//button[normalize-space()="${name}" or @aria-label="${name}"]`);
  await found.waitForClickable({ timeout: step.wait });
  return found;
}
const press = async (name) => (await button(name)).click();

/** A sidebar entry, whose text may carry a count ("Mis actas" and its badge). */
async function openTab(name) {
  const entry = await app.browser.$(`//nav//button[starts-with(normalize-space(), "${name}")]`);
  await entry.waitForClickable({ timeout: step.wait });
  await entry.click();
}

async function bodyText() {
  // textContent, not innerText: the header's title is upper-cased by its style only.
  return app.browser.execute(() => document.body.textContent ?? "");
}

async function waitForText(text, timeout = step.wait) {
  try {
    await app.browser.waitUntil(async () => (await bodyText()).includes(text), { timeout, interval: 100 });
  } catch {
    const shown = await bodyText().catch(() => "");
    throw new Error(`"${text}" did not appear; the window shows: ${shown.replace(/\s+/g, " ").slice(0, 400)}`);
  }
}

async function shot(name) {
  mkdirSync(screenshotDir, { recursive: true });
  await pause(800); // the screen is captured from the X server: let a loaded machine paint first
  await run("import", ["-window", "root", path.join(screenshotDir, name)]);
}

async function launch() {
  app = await openApp({ dataHome, env: { ...browserFake.env } });
  await pageReady(app.browser);
}

async function setTheme(choice) {
  await openTab("Ajustes");
  await (await app.browser.$(`//button[@role="radio" and normalize-space()="${choice}"]`)).click();
  await openTab("Grabar reunión");
}

async function signUp({ name, email }) {
  await press("Regístrate");
  await (await app.browser.$("#register-name")).setValue(name);
  await (await app.browser.$("#register-email")).setValue(email);
  await (await app.browser.$("#register-password")).setValue(PASSWORD);
  await press("Crear cuenta");
  await waitForText("IA Activa"); // the main window, on the tab chosen before any sign-out
}

async function signOut() {
  await (await app.browser.$('//aside//button[@aria-label="Cerrar sesión"]')).click();
  await waitForText("¿No tienes cuenta?");
}

/** Records `seconds` of the speech being played into the microphone and stops. */
async function record(seconds) {
  await press("Iniciar grabación");
  await waitForText("GRABANDO REUNIÓN");
  await pause(seconds * 1000);
  await press("Detener grabación");
  await waitForText("Grabación completada");
}

describe("from a recording to saved minutes", { timeout: 600000 }, () => {
  let stopFeed;

  before(async () => {
    local = await startLocal(TRANSCRIPT);
    voice = speech(SPOKEN, 4);
    stopFeed = feed("mic1_feed", voice.raw);
    await pause(2500); // a fed null sink delivers at once (testing-audio.md)
    dataHome = tempDir("quorella-road-data-");
    browserFake = fakeBrowser(dataHome);
    await launch();
  });

  after(async () => {
    await app?.close();
    stopFeed?.();
    voice?.remove();
    browserFake?.remove();
    await local?.stop();
    if (dataHome) rmSync(dataHome, { recursive: true, force: true });
  });

  let firstActa;

  test("records 20 s of speech, generates the minutes and opens them", async () => {
    await signUp(FIRST);
    await record(20);
    assert.equal(storedRecordings(dataHome).length, 1);
    await (await app.browser.$("#meeting-name")).setValue("Comité de presupuesto");
    local.hold(true); // the transcription waits, so the progress card can be seen
    await press("Generar acta con IA");
    await waitForText("Transcribiendo el audio...");
    await shot("road-progress-light.png");
    local.hold(false);
    await waitForText("¡Acta generada con éxito!", 60000);
    await shot("road-completed-light.png");

    const token = await accessToken(FIRST.email, PASSWORD);
    const { body: actas } = await apiGet(token, "/api/actas?limit=50");
    assert.equal(actas.length, 1);
    firstActa = actas[0];
    assert.ok(firstActa.generationJobId);
    assert.equal(storedRecordings(dataHome).length, 0, "the recording left the store once its minutes were saved");

    await press("Abrir acta en navegador");
    await app.browser.waitUntil(async () => browserFake.opened().length > 0, { timeout: 10000 });
    assert.deepEqual(browserFake.opened(), [`${API}/actas/${firstActa.id}`]);
    const page = await webPage(FIRST.email, PASSWORD, `/actas/${firstActa.id}`);
    assert.equal(page.status, 200);
    assert.ok(page.html.includes("presupuesto"), "the minutes page shows the transcript's content");
  });

  test("Mis actas lists the minutes with today's chip and counts them in the sidebar", async () => {
    await openTab("Mis actas");
    await waitForText(firstActa.title);
    const row = await app.browser.$(`//ul[@aria-label="Actas"]//button[contains(., "${firstActa.title}")]`);
    assert.match(await row.getText(), /Hoy/);
    assert.equal(await (await app.browser.$('[data-testid="actas-count"]')).getText(), "1");
    await shot("road-history-light.png");
    await row.click();
    await app.browser.waitUntil(async () => browserFake.opened().length === 2, { timeout: 10000 });
    await openTab("Grabar reunión");
  });

  test("a job under way when the app quits is taken up at the next start and saved once", async () => {
    await setTheme("Oscuro");
    await record(6);
    local.hold(true);
    await press("Generar acta con IA");
    await waitForText("Transcribiendo el audio...");
    await app.close();
    app = null;

    await launch();
    await waitForText("Transcribiendo el audio...");
    await shot("road-progress-dark.png");
    local.hold(false);
    await waitForText("¡Acta generada con éxito!", 60000);
    await shot("road-completed-dark.png");

    const token = await accessToken(FIRST.email, PASSWORD);
    const { body: actas } = await apiGet(token, "/api/actas?limit=50");
    assert.equal(actas.length, 2);
    const jobs = actas.map((acta) => acta.generationJobId);
    assert.equal(new Set(jobs).size, 2, "each job saved once");
    await app.browser.waitUntil(async () => storedRecordings(dataHome).length === 0, {
      timeout: 10000,
      timeoutMsg: "the recording of the job taken up is still in the store",
    });
    await press("Grabar otra reunión");
    await button("Iniciar grabación");
    assert.ok(!(await bodyText()).includes("Grabaciones sin procesar"), "no recording listed as unprocessed");
    await openTab("Mis actas");
    await waitForText("Comité de presupuesto");
    await app.browser.waitUntil(async () => (await (await app.browser.$('[data-testid="actas-count"]')).getText()) === "2", { timeout: 10000 });
    await shot("road-history-dark.png");
  });

  test("a second account sees none of the first account's minutes nor its job under way, which the first saves when back", async () => {
    await openTab("Grabar reunión");
    await record(6);
    local.hold(true);
    await press("Generar acta con IA");
    await waitForText("Transcribiendo el audio...");
    await signOut();
    await signUp(SECOND);
    await button("Iniciar grabación"); // no card of the first account's job
    assert.ok(!(await bodyText()).includes("Transcribiendo el audio..."));
    await openTab("Mis actas");
    await waitForText("Aún no tienes actas registradas");
    assert.equal(await app.browser.$('[data-testid="actas-count"]').isExisting(), false);

    const token = await accessToken(SECOND.email, PASSWORD);
    assert.deepEqual((await apiGet(token, "/api/actas?limit=50")).body, []);
    assert.equal((await apiGet(token, `/api/actas/${firstActa.id}`)).status, 404);

    await signOut();
    await (await app.browser.$("#login-email")).setValue(FIRST.email);
    await (await app.browser.$("#login-password")).setValue(PASSWORD);
    await press("Entrar");
    await waitForText("IA Activa");
    await openTab("Grabar reunión");
    await waitForText("Transcribiendo el audio...");
    local.hold(false);
    await waitForText("¡Acta generada con éxito!", 60000);
    const { body: actas } = await apiGet(await accessToken(FIRST.email, PASSWORD), "/api/actas?limit=50");
    assert.equal(actas.length, 3);
    await app.browser.waitUntil(async () => storedRecordings(dataHome).length === 0, {
      timeout: 10000,
      timeoutMsg: "the recording of the first account's job is still in the store",
    });
  });
});
