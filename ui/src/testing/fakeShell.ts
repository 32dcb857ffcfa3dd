// The window's side of the bridge in tests, at the page's edge: the app scheme's routes
// (`__ipc/<command>` for engine commands, `__shell/<operation>` for shell operations) on the fake
// network, the native lane the window offers inside the app, and the DOM events that carry the
// engine's and the shell's events.
import { vi } from "vitest";
import { APP_ORIGIN, BRIDGE_EVENT } from "../lib/bridge";
import { json, text, type FakeNetwork, type SentRequest } from "./fakeNetwork";

/** Answers one call: the value becomes the JSON answer; a thrown string becomes the refusal text. */
export type ShellHandler = (args: Record<string, unknown>, request: SentRequest) => unknown;

export interface FakeShell {
  /** Answers an engine command (native lane and `__ipc/` route alike). */
  command(name: string, handler: ShellHandler): void;
  /** Answers a shell operation (`__shell/` route). */
  operation(name: string, handler: ShellHandler): void;
  /** Sends an event to the page as the window does. */
  emit(event: string, payload: unknown): void;
  /** The arguments of each call of an engine command or shell operation, oldest first. */
  calls(name: string): Array<Record<string, unknown>>;
}

export interface FakeShellOptions {
  /** Offer the native lane, so that the page counts as inside the window (deep links, opener). */
  insideWindow?: boolean;
}

export const APP_VERSION = "0.1.5";

function answer(handler: ShellHandler, args: Record<string, unknown>, request: SentRequest): Promise<Response> {
  return Promise.resolve()
    .then(() => handler(args, request))
    .then(
      (value) => (value instanceof ArrayBuffer ? new Response(value, { status: 200, headers: { "content-type": "application/octet-stream" } }) : json(value ?? null)),
      (refusal) => text(typeof refusal === "string" ? refusal : String(refusal), 500),
    );
}

export function installFakeShell(network: FakeNetwork, options: FakeShellOptions = {}): FakeShell {
  const commands = new Map<string, ShellHandler>();
  const calls = new Map<string, Array<Record<string, unknown>>>();
  const record = (name: string, args: Record<string, unknown>) => {
    calls.set(name, [...(calls.get(name) ?? []), args]);
  };
  const route = (kind: "__ipc" | "__shell", name: string, handler: ShellHandler) =>
    network.on("POST", `${APP_ORIGIN}/${kind}/${name}`, (request) => {
      const args = (request.json() ?? {}) as Record<string, unknown>;
      record(name, args);
      return answer(handler, args, request);
    });

  const shell: FakeShell = {
    command(name, handler) {
      commands.set(name, handler);
      route("__ipc", name, handler);
    },
    operation: (name, handler) => route("__shell", name, handler),
    emit: (event, payload) => void window.dispatchEvent(new CustomEvent(BRIDGE_EVENT, { detail: { event, payload } })),
    calls: (name) => calls.get(name) ?? [],
  };

  if (options.insideWindow) {
    vi.stubGlobal("quorellaNative", {
      invoke: async (command: string, args: Record<string, unknown>) => {
        record(command, args);
        const handler = commands.get(command);
        if (!handler) throw "Comando desconocido";
        return handler(args, { method: "POST", url: new URL(`${APP_ORIGIN}/__ipc/${command}`), headers: new Headers(), body: null, signal: undefined, json: () => args });
      },
    });
  }

  // What an ordinary window answers.
  shell.operation("app_info", () => ({ name: "Quorella", version: APP_VERSION, identifier: "com.quorella.desktop", shellVersion: "2.50" }));
  shell.operation("deep_link_current", () => null);
  shell.operation("deep_link_listen", () => null);
  shell.operation("open_url", () => null);
  shell.command("system_audio_backend", () => "pulse");
  shell.command("open_privacy_settings", () => null);
  return shell;
}
