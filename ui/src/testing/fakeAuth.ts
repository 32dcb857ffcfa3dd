// The hosted backend's sign-in API in tests, on the fake network: the routes the backend client
// calls (password and code grants, refresh, sign-up, reset mail, sign-out, current user), with
// accounts, sessions and one-time codes in memory. The app's own backend client talks to it
// unchanged; a test scripts a failure or a slow answer with `answerNext`.
import { appConfig } from "../lib/config";
import { json, type FakeNetwork, type SentRequest } from "./fakeNetwork";

export const AUTH_URL = `${appConfig.supabaseUrl}/auth/v1`;

export type AuthEndpoint = "password" | "pkce" | "refresh_token" | "signup" | "recover" | "logout";

/** A scripted answer; a function is called when the request arrives (to reject it, for one). */
export type ScriptedAnswer = Response | Promise<Response> | (() => Response | Promise<Response>);

export interface FakeUser {
  id: string;
  email: string | undefined;
  password: string;
  confirmed: boolean;
  provider: string;
}

export interface FakeAuth {
  /** An account that can sign in (confirmed unless told otherwise). */
  addUser(email: string | undefined, password?: string, options?: { confirmed?: boolean; id?: string }): FakeUser;
  /** A one-time code for the code grant, as the provider's approval would give (any verifier). */
  issueCode(who: string | FakeUser): string;
  /** The next call of the endpoint gets this answer instead (queued; a promise holds the call). */
  answerNext(endpoint: AuthEndpoint, answer: ScriptedAnswer): void;
  /** Holds the next call of the endpoint until the returned function is called, then answers it as usual. */
  hold(endpoint: AuthEndpoint): () => void;
  /** The user a bearer token belongs to, or null. */
  userOfToken(token: string | null): FakeUser | null;
  /** Seconds a new session lasts (default one hour). */
  sessionSeconds: number;
}

/** An error answer in the backend's shape. */
export function authError(status: number, message: string, code = "unexpected_failure"): Response {
  return json({ code: status, error_code: code, msg: message }, status);
}

const base64url = (value: unknown) =>
  btoa(JSON.stringify(value)).replace(/=+$/, "").replace(/\+/g, "-").replace(/\//g, "_");

function userJson(user: FakeUser) {
  return {
    id: user.id,
    aud: "authenticated",
    role: "authenticated",
    email: user.email,
    email_confirmed_at: user.confirmed ? "2026-01-01T00:00:00Z" : null,
    app_metadata: { provider: user.provider, providers: [user.provider] },
    user_metadata: {},
    identities: [],
    created_at: "2026-01-01T00:00:00Z",
    updated_at: "2026-01-01T00:00:00Z",
  };
}

export function installFakeAuth(network: FakeNetwork): FakeAuth {
  const users = new Map<string, FakeUser>();
  const tokens = new Map<string, FakeUser>();
  const refreshTokens = new Map<string, FakeUser>();
  const codes = new Map<string, FakeUser>();
  const queued = new Map<AuthEndpoint, ScriptedAnswer[]>();
  let sequence = 0;

  const gates = new Map<AuthEndpoint, Array<Promise<void>>>();
  const gate = (endpoint: AuthEndpoint) => gates.get(endpoint)?.shift();
  const next = (endpoint: AuthEndpoint): Response | Promise<Response> | undefined => {
    const answer = queued.get(endpoint)?.shift();
    return typeof answer === "function" ? answer() : answer;
  };
  const byEmail = (email: string | undefined) => [...users.values()].find((user) => user.email === email);

  function session(user: FakeUser) {
    sequence += 1;
    const expiresAt = Math.floor(Date.now() / 1000) + fake.sessionSeconds;
    const accessToken = `${base64url({ alg: "HS256", typ: "JWT" })}.${base64url({ sub: user.id, email: user.email, role: "authenticated", exp: expiresAt, n: sequence })}.c2ln`;
    const refreshToken = `refresh-${sequence}`;
    tokens.set(accessToken, user);
    refreshTokens.set(refreshToken, user);
    return json({
      access_token: accessToken,
      token_type: "bearer",
      expires_in: fake.sessionSeconds,
      expires_at: expiresAt,
      refresh_token: refreshToken,
      user: userJson(user),
    });
  }

  const body = (request: SentRequest) => (request.json() ?? {}) as Record<string, unknown>;

  network.on("POST", `${AUTH_URL}/token`, async (request) => {
    const grant = request.url.searchParams.get("grant_type") as AuthEndpoint;
    await gate(grant);
    const scripted = next(grant);
    if (scripted) return scripted;
    const fields = body(request);
    if (grant === "password") {
      const user = byEmail(String(fields.email));
      if (!user || user.password !== fields.password) return authError(400, "Invalid login credentials", "invalid_credentials");
      if (!user.confirmed) return authError(400, "Email not confirmed", "email_not_confirmed");
      return session(user);
    }
    if (grant === "pkce") {
      const user = codes.get(String(fields.auth_code));
      codes.delete(String(fields.auth_code));
      if (!user || !fields.code_verifier) return authError(400, "invalid flow state, no valid flow state found", "flow_state_not_found");
      return session(user);
    }
    if (grant === "refresh_token") {
      const user = refreshTokens.get(String(fields.refresh_token));
      if (!user) return authError(400, "Invalid Refresh Token: Refresh Token Not Found", "refresh_token_not_found");
      return session(user);
    }
    return authError(400, "unsupported_grant_type");
  });

  network.on("POST", `${AUTH_URL}/signup`, async (request) => {
    await gate("signup");
    const scripted = next("signup");
    if (scripted) return scripted;
    const fields = body(request);
    if (byEmail(String(fields.email))) return authError(422, "User already registered", "user_already_exists");
    return json(userJson(fake.addUser(String(fields.email), String(fields.password), { confirmed: false })));
  });

  network.on("POST", `${AUTH_URL}/recover`, async () => {
    await gate("recover");
    return next("recover") ?? json({});
  });

  network.on("POST", `${AUTH_URL}/logout`, async (request) => {
    await gate("logout");
    const scripted = next("logout");
    if (scripted) return scripted;
    tokens.delete((request.headers.get("authorization") ?? "").replace(/^Bearer /, ""));
    return new Response(null, { status: 204 });
  });

  network.on("GET", `${AUTH_URL}/user`, (request) => {
    const user = fake.userOfToken((request.headers.get("authorization") ?? "").replace(/^Bearer /, ""));
    return user ? json(userJson(user)) : authError(401, "invalid JWT", "bad_jwt");
  });

  const fake: FakeAuth = {
    sessionSeconds: 3600,
    addUser(email, password = "secreto1", options = {}) {
      const user: FakeUser = {
        id: options.id ?? `user-${users.size + 1}`,
        email,
        password,
        confirmed: options.confirmed ?? true,
        provider: "email",
      };
      users.set(user.id, user);
      return user;
    },
    issueCode(who) {
      const user = typeof who === "string" ? (byEmail(who) ?? fake.addUser(who)) : who;
      user.provider = "google";
      const code = `code-${(sequence += 1)}`;
      codes.set(code, user);
      return code;
    },
    answerNext(endpoint, answer) {
      queued.set(endpoint, [...(queued.get(endpoint) ?? []), answer]);
    },
    hold(endpoint) {
      let release!: () => void;
      gates.set(endpoint, [...(gates.get(endpoint) ?? []), new Promise<void>((resolve) => (release = resolve))]);
      return release;
    },
    userOfToken: (token) => (token ? (tokens.get(token) ?? null) : null),
  };
  return fake;
}
