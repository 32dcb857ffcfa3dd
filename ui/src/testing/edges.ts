// Every edge of the page faked at once: the network (hosted backend, web API, the window's app
// scheme), the window's bridge and, optionally, the native lane that puts the page inside the
// window. The code under test is the code that ships; only what lies beyond the page is scripted.
import { cleanup } from "@testing-library/react";
import { exchangeCode, signOut, startOAuthSignIn } from "../lib/backend";
import { OAUTH_REDIRECT, resetDeepLinks } from "../lib/session";
import { installFakeAuth, type FakeAuth, type FakeUser } from "./fakeAuth";
import { installFakeNetwork, type FakeNetwork } from "./fakeNetwork";
import { installFakeShell, type FakeShell, type FakeShellOptions } from "./fakeShell";
import { installFakeMinutesApi, type FakeMinutesApi } from "./fakeMinutesApi";
import { installFakeStorage, type FakeStorage } from "./fakeStorage";
import { installFakeWebApi, type FakeWebApi } from "./fakeWebApi";

export interface Edges {
  network: FakeNetwork;
  auth: FakeAuth;
  api: FakeWebApi;
  shell: FakeShell;
  storage: FakeStorage;
  minutes: FakeMinutesApi;
}

export function installEdges(options: FakeShellOptions = {}): Edges {
  resetDeepLinks();
  const network = installFakeNetwork();
  const auth = installFakeAuth(network);
  const storage = installFakeStorage(network, auth);
  return {
    network,
    auth,
    api: installFakeWebApi(network, auth),
    shell: installFakeShell(network, options),
    storage,
    minutes: installFakeMinutesApi(network, auth, storage),
  };
}

/**
 * Unmounts what the test rendered, ends its session in the backend client and forgets the deep
 * links of the run, while the fakes are still installed (call before vi.unstubAllGlobals).
 */
export async function resetEdges(): Promise<void> {
  cleanup();
  await signOut().catch(() => undefined);
  resetDeepLinks();
}

/**
 * Signs a new account in through the app's backend client, as an approved sign-in in the browser
 * would (so an account without an e-mail address can sign in too).
 */
export async function signInAs(edges: Edges, email: string | undefined, options: { plan?: string } = {}): Promise<FakeUser> {
  const user = edges.auth.addUser(email);
  if (options.plan) edges.api.plans.set(user.id, options.plan);
  await startOAuthSignIn("google", OAUTH_REDIRECT);
  const { error } = await exchangeCode(edges.auth.issueCode(user));
  if (error) throw error;
  return user;
}
