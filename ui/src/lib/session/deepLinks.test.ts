import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  CALLBACK_FAILED,
  configureDeepLinks,
  ensureDeepLinkListener,
  handleAuthCallback,
  onAuthCallback,
  resetDeepLinks,
  startOAuth,
  type CallbackResult,
} from "./deepLinks";

let results: CallbackResult[];
let exchangeCode: ReturnType<typeof vi.fn>;
let deliver: ((urls: string[]) => void) | null;

beforeEach(() => {
  resetDeepLinks();
  results = [];
  deliver = null;
  exchangeCode = vi.fn(async () => ({ error: null }));
  configureDeepLinks({
    exchangeCode,
    onDeepLink: async (callback) => {
      deliver = callback;
      return () => {};
    },
    deepLinkCurrent: async () => null,
    openUrl: vi.fn(async () => {}),
    startOAuthSignIn: vi.fn(async () => ({ error: null, url: "http://127.0.0.1:54321/auth/v1/authorize?provider=google" })),
  });
  onAuthCallback((result) => results.push(result));
});
afterEach(() => resetDeepLinks());

describe("handleAuthCallback", () => {
  it("exchanges the code of our scheme whatever the path, and reports success", async () => {
    await handleAuthCallback("quorella-desktop://auth/callback?code=abc");
    await handleAuthCallback("quorella-desktop://elsewhere?code=def");
    expect(exchangeCode.mock.calls).toEqual([["abc"], ["def"]]);
    expect(results).toEqual([{ error: null }, { error: null }]);
  });

  it.each([
    ["another scheme", "https://evil.example/auth/callback?code=abc"],
    ["not a URL", "not a url at all"],
    ["neither code nor error", "quorella-desktop://auth/callback"],
    ["an empty code", "quorella-desktop://auth/callback?code="],
  ])("ignores %s", async (_case, url) => {
    await handleAuthCallback(url);
    expect(exchangeCode).not.toHaveBeenCalled();
    expect(results).toEqual([]);
  });

  it.each([
    ["error_description", "quorella-desktop://auth/callback?error=access_denied&error_description=User+denied&code=abc"],
    ["error alone", "quorella-desktop://auth/callback?error=server_error&code=abc"],
  ])("reports the fixed text for %s and exchanges nothing", async (_case, url) => {
    await handleAuthCallback(url);
    expect(exchangeCode).not.toHaveBeenCalled();
    expect(results).toEqual([{ error: CALLBACK_FAILED }]);
  });

  it("exchanges the code when error_description is present but empty", async () => {
    await handleAuthCallback("quorella-desktop://auth/callback?error=x&error_description=&code=abc");
    expect(exchangeCode).toHaveBeenCalledWith("abc");
  });

  it("maps a failed or throwing exchange", async () => {
    exchangeCode.mockResolvedValueOnce({ error: new Error("invalid flow state, no valid flow state found") });
    await handleAuthCallback("quorella-desktop://auth/callback?code=1");
    exchangeCode.mockRejectedValueOnce(new TypeError("Failed to fetch"));
    await handleAuthCallback("quorella-desktop://auth/callback?code=2");
    expect(results).toEqual([
      { error: CALLBACK_FAILED },
      { error: "No pudimos conectar con Quorella. Revisa tu conexión e intenta de nuevo." },
    ]);
  });
});

describe("ensureDeepLinkListener", () => {
  it("exchanges a link that arrives both at start-up and as a notification once", async () => {
    const link = "quorella-desktop://auth/callback?code=same";
    configureDeepLinks({
      exchangeCode,
      onDeepLink: async (callback) => {
        deliver = callback;
        return () => {};
      },
      deepLinkCurrent: async () => [link],
    });
    await ensureDeepLinkListener();
    deliver!([link, "quorella-desktop://auth/callback?code=other"]);
    await vi.waitFor(() => expect(exchangeCode).toHaveBeenCalledTimes(2));
    expect(exchangeCode.mock.calls).toEqual([["same"], ["other"]]);
  });

  it("subscribes once, and tries again on the next OAuth click after a failed subscription", async () => {
    const subscribe = vi.fn().mockRejectedValueOnce("sin ventana").mockResolvedValue(() => {});
    const openUrl = vi.fn(async () => {});
    configureDeepLinks({
      exchangeCode,
      onDeepLink: subscribe,
      deepLinkCurrent: async () => null,
      openUrl,
      startOAuthSignIn: async () => ({ error: null, url: "http://127.0.0.1:54321/auth/v1/authorize?provider=apple" }),
    });
    await ensureDeepLinkListener();
    expect(subscribe).toHaveBeenCalledTimes(1);
    await startOAuth("apple");
    await startOAuth("apple");
    expect(subscribe).toHaveBeenCalledTimes(2);
    expect(openUrl).toHaveBeenCalledWith("http://127.0.0.1:54321/auth/v1/authorize?provider=apple");
  });
});

describe("startOAuth", () => {
  it("fails with the backend's error or when no sign-in address comes back", async () => {
    const backendError = new Error("Unsupported provider");
    configureDeepLinks({ onDeepLink: async () => () => {}, deepLinkCurrent: async () => null, startOAuthSignIn: async () => ({ error: backendError, url: null }) });
    await expect(startOAuth("google")).rejects.toBe(backendError);
    configureDeepLinks({ onDeepLink: async () => () => {}, deepLinkCurrent: async () => null, startOAuthSignIn: async () => ({ error: null, url: null }) });
    await expect(startOAuth("google")).rejects.toThrow("Google no devolvió la URL de inicio de sesión");
  });
});
