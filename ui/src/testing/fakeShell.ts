// The window's side of the bridge in tests, at the page's edge: the app scheme's routes
// (`__ipc/<command>` for engine commands, `__shell/<operation>` for shell operations) on the fake
// network, the native lane the window offers inside the app, and the DOM events that carry the
// engine's and the shell's events.
import { vi } from "vitest";
import { APP_ORIGIN, BRIDGE_EVENT } from "../lib/bridge";
import { json, type FakeNetwork, type SentRequest } from "./fakeNetwork";

/**
 * Answers one call: the value becomes the JSON answer. A thrown `{ code, message }` becomes the
 * native side's refusal with that code; a thrown string, a refusal with the code "internal".
 */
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

/** The refusal a handler threw, as the native side writes it: `{ code, message }`. */
function refusalOf(thrown: unknown): { code: string; message: string } {
  if (thrown && typeof thrown === "object" && "code" in thrown && "message" in thrown) {
    return { code: String(thrown.code), message: String(thrown.message) };
  }
  return { code: "internal", message: typeof thrown === "string" ? thrown : String(thrown) };
}

const REFUSED_BEFORE_RUNNING: Record<string, number> = { invalid_argument: 400, unknown_command: 400, forbidden: 403 };

function answer(handler: ShellHandler, args: Record<string, unknown>, request: SentRequest): Promise<Response> {
  return Promise.resolve()
    .then(() => handler(args, request))
    .then(
      (value) => (value instanceof ArrayBuffer ? new Response(value, { status: 200, headers: { "content-type": "application/octet-stream" } }) : json(value ?? null)),
      (thrown) => {
        const refusal = refusalOf(thrown);
        return json(refusal, REFUSED_BEFORE_RUNNING[refusal.code] ?? 500);
      },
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
        // The window's extension rejects with an Error carrying the refusal's code.
        const reject = (thrown: unknown) => {
          const refusal = refusalOf(thrown);
          throw Object.assign(new Error(refusal.message), { code: refusal.code });
        };
        if (!handler) return reject({ code: "unknown_command", message: `No existe el comando «${command}».` });
        try {
          return await handler(args, { method: "POST", url: new URL(`${APP_ORIGIN}/__ipc/${command}`), headers: new Headers(), body: null, raw: null, signal: undefined, json: () => args });
        } catch (thrown) {
          return reject(thrown);
        }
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
