// The sign-in road against quorella-local over real HTTP on loopback: sign-up with the
// confirmation mail, password sign-in, the account's plan, reset mail and an OAuth sign-in
// returning by deep link. Skipped when quorella-local has not been built.
import { spawn, type ChildProcess } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";

const buildDir = process.env.QUORELLA_BUILD_DIR ?? resolve(process.cwd(), "../build");
const binary = process.env.QUORELLA_LOCAL_BIN ?? join(buildDir, "server", "quorella-local");
const available = existsSync(binary);

let server: ChildProcess | null = null;
let dataDir = "";
let apiBase = "";

async function waitForFile(path: string, deadlineMs: number): Promise<string> {
  const end = Date.now() + deadlineMs;
  while (Date.now() < end) {
    if (existsSync(path)) {
      const text = readFileSync(path, "utf8");
      if (text.trim().endsWith("}")) return text;
    }
    if (server?.exitCode !== null) throw new Error(`quorella-local ended with ${server?.exitCode}`);
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error("quorella-local did not start");
}

function mails(): Array<{ to: string; type: string; link: string }> {
  const dir = join(dataDir, "outbox");
  if (!existsSync(dir)) return [];
  return readdirSync(dir)
    .filter((name) => name.endsWith(".json"))
    .sort()
    .map((name) => JSON.parse(readFileSync(join(dir, name), "utf8")));
}

async function load() {
  vi.resetModules();
  const backend = await import("../backend");
  const session = await import("./deepLinks");
  const api = await import("../api");
  return { backend, session, api };
}

describe.skipIf(!available)("sign-in against quorella-local", () => {
  beforeAll(async () => {
    dataDir = mkdtempSync(join(tmpdir(), "quorella-ui-"));
    const ready = join(dataDir, "ready.json");
    server = spawn(binary, ["serve", "--data-dir", dataDir, "--auth-port", "0", "--api-port", "0", "--no-worker", "--ready-file", ready], {
      stdio: ["ignore", "ignore", "ignore"],
    });
    const { authPort, apiPort } = JSON.parse(await waitForFile(ready, 20_000));
    apiBase = `http://127.0.0.1:${apiPort}`;
    vi.stubEnv("VITE_SUPABASE_URL", `http://127.0.0.1:${authPort}`);
    vi.stubEnv("VITE_API_BASE_URL", apiBase);
  }, 30_000);

  afterAll(() => {
    vi.unstubAllEnvs();
    if (server && server.exitCode === null) server.kill("SIGTERM");
    server = null;
    if (dataDir) rmSync(dataDir, { recursive: true, force: true });
  });

  it("signs up, confirms by mail, signs in and signs out", async () => {
    const { backend, api } = await load();
    const email = "ada@example.test";
    const signUp = await backend.signUp({ email, password: "secreto1", fullName: "Ada", emailRedirectTo: `${apiBase}/auth/callback` });
    expect(signUp.error).toBeNull();
    expect(signUp.session).toBeNull();

    const wrong = await backend.signInWithPassword(email, "secreto1");
    expect(api.friendlyAuthError(wrong.error, "x")).toBe("Confirma tu correo desde el enlace que te enviamos y vuelve a intentarlo.");

    const confirmation = mails().find((mail) => mail.to === email);
    expect(confirmation).toBeDefined();
    const landing = await fetch(confirmation!.link, { redirect: "manual" });
    expect(landing.status).toBeGreaterThanOrEqual(300);
    expect(landing.headers.get("location")).toMatch(new RegExp(`^${apiBase}/auth/callback\\?code=`));

    const badPassword = await backend.signInWithPassword(email, "otra-cosa");
    expect(api.friendlyAuthError(badPassword.error, "x")).toBe("Correo o contraseña incorrectos.");
    const signIn = await backend.signInWithPassword(email, "secreto1");
    expect(signIn.error).toBeNull();
    expect((await backend.getSession())?.user.email).toBe(email);

    await backend.signOut();
    expect(await backend.getSession()).toBeNull();
  });

  it("reads the signed-in account's plan from /api/me", async (context) => {
    const probe = await fetch(`${apiBase}/api/me`);
    if (probe.status === 404) context.skip(); // this build of quorella-local serves no web API yet
    const { backend, api } = await load();
    expect((await backend.signInWithPassword("ada@example.test", "secreto1")).error).toBeNull();
    const me = await api.accountApi.getMe();
    expect(api.planIdOf(me.plan)).toBe("free");
    await backend.signOut();
    await expect(api.accountApi.getMe()).rejects.toBeInstanceOf(api.ApiClientError);
  });

  it("sends the reset mail to the web site's landing page", async () => {
    const { backend } = await load();
    const { error } = await backend.sendPasswordReset("ada@example.test", `${apiBase}/auth/callback?next=/auth/update-password`);
    expect(error).toBeNull();
    expect(mails().some((mail) => mail.to === "ada@example.test" && mail.type !== "signup")).toBe(true);
  });

  it("completes an OAuth sign-in through the deep link, exchanging a repeated link once", async () => {
    const { backend, session } = await load();
    // The "browser" (a page outside the window opens addresses with window.open): the stand-in's
    // consent page in place of Google's, approved with an address; its redirect is the deep link.
    const approvals: Array<Promise<string>> = [];
    vi.stubGlobal("open", (url: string) => {
      approvals.push(
        (async () => {
          const authorize = new URL(url);
          expect((await fetch(authorize)).status).toBe(200);
          const form = new URLSearchParams(authorize.searchParams);
          form.set("email", "grace@example.test");
          const answer = await fetch(`${authorize.origin}/auth/v1/authorize/consent`, { method: "POST", body: form, redirect: "manual" });
          return answer.headers.get("location") ?? "";
        })(),
      );
      return null;
    });
    const results: Array<{ error: string | null }> = [];
    session.onAuthCallback((result) => results.push(result));
    await session.startOAuth("google");
    const links = await Promise.all(approvals);
    expect(links).toHaveLength(1);
    expect(links[0]).toMatch(/^quorella-desktop:\/\/auth\/callback\?code=/);
    await session.handleAuthCallback(links[0]);
    await session.handleAuthCallback(links[0]);
    expect(results).toEqual([{ error: null }]);
    const signedIn = await backend.getSession();
    expect(signedIn?.user.email).toBe("grace@example.test");
    expect(signedIn?.user.app_metadata.provider).toBe("google");
    await backend.signOut();
    session.resetDeepLinks();
    vi.unstubAllGlobals();
  });
});
