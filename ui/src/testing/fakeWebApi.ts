// The web site's API in tests, on the fake network: the routes the screens call, answering for
// the user whose bearer token the hosted backend's fake issued.
import { appConfig } from "../lib/config";
import type { FakeAuth } from "./fakeAuth";
import { json, type FakeNetwork } from "./fakeNetwork";

export const API_URL = appConfig.apiBaseUrl;

export interface FakeWebApi {
  /** The plan /api/me reports for a user id (absent: "free"). */
  plans: Map<string, string>;
}

export function installFakeWebApi(network: FakeNetwork, auth: FakeAuth): FakeWebApi {
  const api: FakeWebApi = { plans: new Map() };
  network.on("GET", `${API_URL}/api/me`, (request) => {
    const user = auth.userOfToken((request.headers.get("authorization") ?? "").replace(/^Bearer /, "") || null);
    if (!user) return json({ error: "No autorizado" }, 401);
    return json({ id: user.id, email: user.email, plan: api.plans.get(user.id) ?? "free" });
  });
  return api;
}
