import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AUTH_URL, authError, installEdges, resetEdges, type Edges } from "../../testing";
import { startOAuthSignIn } from "../backend";
import { CALLBACK_FAILED, ensureDeepLinkListener, handleAuthCallback, OAUTH_REDIRECT, onAuthCallback, startOAuth, type CallbackResult } from "./deepLinks";

// Inside the window: deep links and the opener go through the shell; the code exchange reaches
// the hosted backend's fake over the network.
let edges: Edges;
let results: CallbackResult[];

beforeEach(() => {
  edges = installEdges({ insideWindow: true });
  results = [];
  onAuthCallback((result) => results.push(result));
});
afterEach(async () => {
  await resetEdges();
  vi.unstubAllGlobals();
});

/** Starts a sign-in in the backend client (its proof key is stored) and approves it as `email`. */
async function approved(email = "ada@example.test"): Promise<string> {
  await startOAuthSignIn("google", OAUTH_REDIRECT);
  return edges.auth.issueCode(email);
}

const exchangedCodes = () =>
  edges.network.sentTo(`${AUTH_URL}/token`).map((request) => (request.json() as { auth_code?: string }).auth_code);

describe("handleAuthCallback", () => {
  it("exchanges the code of our scheme whatever the path, and reports success", async () => {
    const first = await approved();
    await handleAuthCallback(`quorella-desktop://auth/callback?code=${first}`);
    const second = await approved();
    await handleAuthCallback(`quorella-desktop://elsewhere?code=${second}`);
    expect(exchangedCodes()).toEqual([first, second]);
    expect(results).toEqual([{ error: null }, { error: null }]);
  });

  it.each([
    ["another scheme", "https://evil.example/auth/callback?code=abc"],
    ["not a URL", "not a url at all"],
    ["neither code nor error", "quorella-desktop://auth/callback"],
    ["an empty code", "quorella-desktop://auth/callback?code="],
  ])("ignores %s", async (_case, url) => {
    await approved();
    await handleAuthCallback(url);
    expect(exchangedCodes()).toEqual([]);
    expect(results).toEqual([]);
  });

  it.each([
    ["error_description", "quorella-desktop://auth/callback?error=access_denied&error_description=User+denied&code=abc"],
    ["error alone", "quorella-desktop://auth/callback?error=server_error&code=abc"],
    ["an error with an empty description", "quorella-desktop://auth/callback?error=access_denied&error_description="],
    ["an error with an empty description beside a code", "quorella-desktop://auth/callback?error=x&error_description=&code=abc"],
    ["an empty error", "quorella-desktop://auth/callback?error="],
    ["a description alone", "quorella-desktop://auth/callback?error_description=Denied"],
  ])("reports the fixed text for %s and exchanges nothing", async (_case, url) => {
    await approved();
    await handleAuthCallback(url);
    expect(exchangedCodes()).toEqual([]);
    expect(results).toEqual([{ error: CALLBACK_FAILED }]);
  });

  it("maps a refused exchange and one that cannot reach the backend", async () => {
    edges.auth.answerNext("pkce", authError(400, "invalid flow state, no valid flow state found", "flow_state_not_found"));
    await handleAuthCallback(`quorella-desktop://auth/callback?code=${await approved()}`);
    edges.auth.answerNext("pkce", () => Promise.reject(new TypeError("Failed to fetch")));
    vi.spyOn(console, "error").mockImplementation(() => {});
    await handleAuthCallback(`quorella-desktop://auth/callback?code=${await approved()}`);
    expect(results).toEqual([
      { error: CALLBACK_FAILED },
      { error: "No pudimos conectar con Quorella. Revisa tu conexión e intenta de nuevo." },
    ]);
  });
});

describe("ensureDeepLinkListener", () => {
  it("exchanges a link that arrives both at start-up and as a notification once", async () => {
    const same = `quorella-desktop://auth/callback?code=${await approved()}`;
    edges.shell.operation("deep_link_current", () => [same]);
    await ensureDeepLinkListener();
    await vi.waitFor(() => expect(results).toHaveLength(1));
    const other = await approved("grace@example.test");
    edges.shell.emit("deep-link", [same, `quorella-desktop://auth/callback?code=${other}`]);
    await vi.waitFor(() => expect(results).toHaveLength(2));
    expect(exchangedCodes()).toEqual([new URL(same).searchParams.get("code"), other]);
    expect(results).toEqual([{ error: null }, { error: null }]);
  });

  it("subscribes once, and tries again on the next OAuth click after a failed subscription", async () => {
    let refusals = 1;
    edges.shell.operation("deep_link_listen", () => {
      if (refusals-- > 0) throw "sin ventana";
      return null;
    });
    await ensureDeepLinkListener();
    expect(edges.shell.calls("deep_link_listen")).toHaveLength(1);
    await startOAuth("apple");
    await startOAuth("apple");
    expect(edges.shell.calls("deep_link_listen")).toHaveLength(2);
    const opened = edges.shell.calls("open_url").map((args) => new URL(String(args.url)));
    expect(opened).toHaveLength(2);
    expect(`${opened[0].origin}${opened[0].pathname}`).toBe(`${AUTH_URL}/authorize`);
    expect(opened[0].searchParams.get("provider")).toBe("apple");
    expect(opened[0].searchParams.get("redirect_to")).toBe(OAUTH_REDIRECT);
  });
});

describe("startOAuth", () => {
  it("fails with the window's text when the browser cannot be opened", async () => {
    edges.shell.operation("open_url", () => {
      throw "No se pudo abrir el navegador.";
    });
    await expect(startOAuth("google")).rejects.toMatchObject({ message: "No se pudo abrir el navegador." });
  });
});
