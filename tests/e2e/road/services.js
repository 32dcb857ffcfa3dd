// What the main road needs around the window: quorella-local on the ports the app is built for
// (the suite runs in a network namespace of its own, so they are free), speech played into the
// private PulseAudio server's microphone, a fake system browser, and the web API and web pages
// read as a person's browser would.
import { execFileSync, spawn } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import path from "node:path";
import { appBinary, tempDir } from "../harness.js";

const build = path.dirname(path.dirname(appBinary));
export const localBinary = path.join(build, "server", "quorella-local");
export const API = "http://localhost:3000";
export const BACKEND = "http://127.0.0.1:54321";
// The development public key (server/README.md), which the app's default build sends too.
export const ANON_KEY =
  "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJpc3MiOiJxdW9yZWxsYS1sb2NhbCIsInJlZiI6InF1b3JlbGxhLWRldjAxIiwicm9sZSI6ImFub24iLCJpYXQiOjE3NjU4MDAwMDAsImV4cCI6MjA4MTE2MDAwMH0.7zDqCVBvrpFhJvLSmPZg6BdoWUq_MKamoJZm2SfhEN4";

export const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function waitFile(file, ms, alive) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (existsSync(file) && readFileSync(file, "utf8").trim().endsWith("}")) return JSON.parse(readFileSync(file, "utf8"));
    if (!alive()) throw new Error("quorella-local ended before it was ready");
    await pause(50);
  }
  throw new Error("quorella-local did not start");
}

/**
 * quorella-local with its worker; its transcription is a script that prints `transcript` and
 * waits while `hold()` is on, so a job can be caught in the middle.
 */
export async function startLocal(transcript) {
  const home = tempDir("quorella-road-local-");
  const dataDir = path.join(home, "data");
  const holdFile = path.join(home, "hold");
  const textFile = path.join(home, "transcript.txt");
  const script = path.join(home, "transcribe.sh");
  writeFileSync(textFile, transcript);
  writeFileSync(script, `#!/bin/sh\nwhile [ -e '${holdFile}' ]; do sleep 0.2; done\ncat '${textFile}'\n`);
  chmodSync(script, 0o755);
  const ready = path.join(home, "ready.json");
  const server = spawn(
    localBinary,
    ["serve", "--data-dir", dataDir, "--auto-confirm", "--site-url", API, "--transcribe-cmd", `${script} {wav}`, "--ready-file", ready],
    { stdio: ["ignore", "ignore", "inherit"] },
  );
  const exited = new Promise((resolve) => server.on("exit", resolve));
  await waitFile(ready, 20000, () => server.exitCode === null);
  return {
    hold: (on) => (on ? writeFileSync(holdFile, "") : rmSync(holdFile, { force: true })),
    async stop() {
      server.kill("SIGTERM");
      await exited;
      rmSync(home, { recursive: true, force: true });
    },
  };
}

/** Spanish speech (espeak-ng), `repeat` times over, as raw mono float at 48 kHz. */
export function speech(text, repeat = 1) {
  const dir = tempDir("quorella-road-speech-");
  const wav = path.join(dir, "speech.wav");
  const raw = path.join(dir, "speech.raw");
  execFileSync("espeak-ng", ["-v", "es", "-s", "150", "-w", wav, text]);
  execFileSync("sox", [wav, "-t", "raw", "-e", "floating-point", "-b", "32", "-c", "1", "-r", "48000", raw, "repeat", String(Math.max(0, repeat - 1))]);
  return { raw, remove: () => rmSync(dir, { recursive: true, force: true }) };
}

/** Plays a raw file into a sink of the suite's PulseAudio server; returns the function that stops it. */
export function feed(sink, raw) {
  const player = spawn("pacat", ["-p", `--device=${sink}`, "--latency-msec=80", "--raw", "--format=float32le", "--rate=48000", "--channels=1", raw], {
    stdio: "ignore",
  });
  return () => player.kill("SIGTERM");
}

/** A fake system browser registered for web addresses in the app's data and config folders. */
export function fakeBrowser(dataHome) {
  const home = tempDir("quorella-road-browser-");
  const configHome = path.join(home, "config");
  const opened = path.join(home, "opened.txt");
  mkdirSync(path.join(dataHome, "applications"), { recursive: true });
  mkdirSync(configHome, { recursive: true });
  const script = path.join(home, "browser.sh");
  writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$@" >> '${opened}'\n`);
  chmodSync(script, 0o755);
  writeFileSync(
    path.join(dataHome, "applications", "fake-browser.desktop"),
    `[Desktop Entry]\nType=Application\nName=Fake browser\nExec=${script} %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;\n`,
  );
  writeFileSync(path.join(configHome, "mimeapps.list"), "[Default Applications]\nx-scheme-handler/https=fake-browser.desktop\nx-scheme-handler/http=fake-browser.desktop\n");
  return {
    env: { XDG_CONFIG_HOME: configHome },
    opened: () => (existsSync(opened) ? readFileSync(opened, "utf8").split("\n").filter(Boolean) : []),
    remove: () => rmSync(home, { recursive: true, force: true }),
  };
}

/** An access token of the account, by the backend's password grant. */
export async function accessToken(email, password) {
  const answer = await fetch(`${BACKEND}/auth/v1/token?grant_type=password`, {
    method: "POST",
    headers: { apikey: ANON_KEY, "content-type": "application/json" },
    body: JSON.stringify({ email, password }),
  });
  if (!answer.ok) throw new Error(`sign-in of ${email}: ${answer.status} ${await answer.text()}`);
  return (await answer.json()).access_token;
}

export async function apiGet(token, route) {
  const answer = await fetch(`${API}${route}`, { headers: { authorization: `Bearer ${token}` } });
  return { status: answer.status, body: await answer.json() };
}

/** A web page of the minutes as the account's browser sees it once signed in to the web site. */
export async function webPage(email, password, route) {
  const login = await fetch(`${API}/login`, {
    method: "POST",
    redirect: "manual",
    headers: { "content-type": "application/x-www-form-urlencoded" },
    body: new URLSearchParams({ email, password, next: route }).toString(),
  });
  const cookie = (login.headers.getSetCookie?.() ?? []).map((line) => line.split(";")[0]).join("; ");
  if (login.status !== 303 || !cookie) throw new Error(`web sign-in of ${email}: ${login.status}`);
  const page = await fetch(`${API}${route}`, { headers: { cookie }, redirect: "manual" });
  return { status: page.status, html: await page.text() };
}

/** The MP3 files left in the app's store. */
export function storedRecordings(dataHome) {
  const dir = path.join(dataHome, "com.quorella.desktop", "recordings");
  return existsSync(dir) ? execFileSync("ls", [dir], { encoding: "utf8" }).split("\n").filter((name) => name.endsWith(".mp3")) : [];
}
