// Run by bench/generation-upload.sh: signs a new account up in the window, processes the planted
// 60-minute recording from the list and times its upload; samples the web process's memory
// (RSS and PSS) every 50 ms meanwhile. The peer: curl uploading the same file to the same server.
import { execFileSync } from "node:child_process";
import { copyFileSync, mkdirSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from "node:fs";
import path from "node:path";
import { openApp, pageReady, tempDir } from "../tests/e2e/harness.js";
import { accessToken, ANON_KEY, BACKEND, pause, startLocal } from "../tests/e2e/road/services.js";

const mp3 = process.env.QUORELLA_BENCH_MP3;
const minutes = Number(process.env.QUORELLA_BENCH_MINUTES ?? 60);
const size = statSync(mp3).size;
const dataHome = tempDir("quorella-upload-");
const id = "19b2c3d4e5f-60";
const dir = path.join(dataHome, "com.quorella.desktop", "recordings");
mkdirSync(dir, { recursive: true });
copyFileSync(mp3, path.join(dir, `${id}.mp3`));
writeFileSync(path.join(dir, `${id}.json`), JSON.stringify({ id, startedAtMs: Date.now() - 3600_000, seconds: minutes * 60.0, finished: true, systemAudio: false }, null, 2));

// The app's web process: the WebKitWebProcess child of the quorella that uses this data folder.
function webProcess() {
  for (const pid of readdirSync("/proc").filter((name) => /^\d+$/.test(name))) {
    try {
      if (!readFileSync(`/proc/${pid}/comm`, "utf8").startsWith("quorella")) continue;
      if (!readFileSync(`/proc/${pid}/environ`, "utf8").split("\0").includes(`XDG_DATA_HOME=${dataHome}`)) continue;
      const kids = execFileSync("pgrep", ["-P", pid], { encoding: "utf8" }).split("\n").filter(Boolean);
      return kids.find((kid) => readFileSync(`/proc/${kid}/comm`, "utf8").startsWith("WebKitWebProces"));
    } catch {
      // gone meanwhile
    }
  }
  return null;
}
const memory = (pid) => {
  const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
  const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, "m").exec(rollup)?.[1] ?? 0) / 1024;
  return { rss: field("Rss"), pss: field("Pss") };
};

const local = await startLocal("Transcripción de prueba.");
local.hold(true);
const app = await openApp({ dataHome });
const mb = (value) => `${value.toFixed(0)} MB`;
try {
  const { browser } = app;
  await pageReady(browser);
  const press = async (name) => {
    const button = await browser.$(`//button[normalize-space()="${name}" or @aria-label="${name}"]`);
    await button.waitForClickable({ timeout: 30000 });
    await button.click();
  };
  const waitText = (text, timeout = 60000) => browser.waitUntil(async () => (await browser.execute(() => document.body.textContent)).includes(text), { timeout, interval: 100 });
  await press("Regístrate");
  await (await browser.$("#register-name")).setValue("Medición");
  await (await browser.$("#register-email")).setValue("bench@example.test");
  await (await browser.$("#register-password")).setValue("secreto-de-medida");
  await press("Crear cuenta");
  await waitText("Grabaciones sin procesar");
  const pid = webProcess();
  await pause(1000);
  const unloaded = memory(pid);
  await press("Procesar");
  await waitText("Grabación completada");
  await pause(1000);
  const before = memory(pid);
  let peak = { ...before };
  let sampling = true;
  const sampler = (async () => {
    while (sampling) {
      const now = memory(pid);
      peak = { rss: Math.max(peak.rss, now.rss), pss: Math.max(peak.pss, now.pss) };
      await pause(50);
    }
  })();
  // Timed in the page: from the press to the progress card leaving the upload step.
  const took = await browser.executeAsync((done) => {
    const button = [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === "Generar acta con IA");
    const start = performance.now();
    const check = () => {
      const text = document.body.textContent;
      if (text.includes("No pudimos procesar el acta")) return done({ error: text });
      if (!text.includes("Subiendo la grabación...") && (text.includes("En cola de procesamiento...") || text.includes("Transcribiendo el audio..."))) {
        return done({ ms: performance.now() - start });
      }
      setTimeout(check, 10);
    };
    button.click();
    setTimeout(check, 10);
  });
  sampling = false;
  await sampler;
  if (took.error) throw new Error(took.error);

  const token = await accessToken("bench@example.test", "secreto-de-medida");
  const userId = JSON.parse(Buffer.from(token.split(".")[1], "base64url").toString()).sub;
  const started = process.hrtime.bigint();
  execFileSync("curl", ["-sS", "-o", "/dev/null", "-X", "POST", "-H", `apikey: ${ANON_KEY}`, "-H", `authorization: Bearer ${token}`,
    "-F", `file=@${mp3};type=audio/mpeg`, `${BACKEND}/storage/v1/object/audio-uploads/audio-temp/${userId}/peer-${Date.now()}.mp3`]);
  const curlMs = Number(process.hrtime.bigint() - started) / 1e6;

  console.log(`recording: ${minutes} min, ${(size / 1048576).toFixed(1)} MB MP3`);
  console.log(`upload in the window (press to job created): ${took.ms.toFixed(0)} ms (${(size / 1048576 / (took.ms / 1000)).toFixed(1)} MB/s)`);
  console.log(`peer, curl posting the same file to the same server: ${curlMs.toFixed(0)} ms, ratio ${(took.ms / curlMs).toFixed(2)}`);
  console.log(`web process before the recording is read: RSS ${mb(unloaded.rss)}, PSS ${mb(unloaded.pss)}`);
  console.log(`web process with the recording read, before the upload: RSS ${mb(before.rss)}, PSS ${mb(before.pss)}; peak during the upload: RSS ${mb(peak.rss)} (+${mb(peak.rss - before.rss)}), PSS ${mb(peak.pss)} (+${mb(peak.pss - before.pss)}); file ${mb(size / 1048576)}`);
} finally {
  await app.close();
  await local.stop();
  rmSync(dataHome, { recursive: true, force: true });
}
