// The page's side of the bridge to the native shell (docs/bridge.md): engine commands take the
// native lane when the window offers it (window.quorellaNative: large answers arrive in one piece),
// else, like the shell operations, a POST to a same-origin route of the app scheme; events arrive
// as "quorella-bridge-event" DOM events. A failed call rejects with a BridgeError: its message is
// the native side's Spanish text, unchanged, and its `code` the stable code to branch on.
import { ERROR_CODES, type CommandArgs, type CommandName, type CommandResult, type ErrorCode } from "./commands.generated";

export const APP_ORIGIN = "quorella://localhost";
export const BRIDGE_EVENT = "quorella-bridge-event";

export type Unlisten = () => void;

interface BridgeEventDetail {
  event: string;
  payload: unknown;
}

/** A refusal of the native side: `message` is its Spanish text as it is, `code` what to branch on. */
export class BridgeError extends Error {
  readonly code: ErrorCode;

  constructor(code: ErrorCode, message: string) {
    super(message);
    this.name = "BridgeError";
    this.code = code;
  }
}

const isErrorCode = (value: unknown): value is ErrorCode =>
  typeof value === "string" && (ERROR_CODES as readonly string[]).includes(value);

/** The BridgeError for whatever a failed call gave: an answer body `{code, message}`, an error, a text. */
export function bridgeError(reason: unknown): BridgeError {
  if (reason instanceof BridgeError) return reason;
  if (reason && typeof reason === "object") {
    const { code, message } = reason as { code?: unknown; message?: unknown };
    if (typeof message === "string") return new BridgeError(isErrorCode(code) ? code : "internal", message);
  }
  return new BridgeError("internal", typeof reason === "string" ? reason : String(reason));
}

interface NativeLane {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
}

function nativeLane(): NativeLane | null {
  const lane = (window as unknown as { quorellaNative?: NativeLane }).quorellaNative;
  return lane && typeof lane.invoke === "function" ? lane : null;
}

/**
 * True when the page runs inside the desktop window: served from the app scheme, or (development
 * builds, page from the dev server) given the native lane by the window.
 */
export function isInShell(): boolean {
  try {
    return window.location.protocol === "quorella:" || nativeLane() !== null;
  } catch {
    return false;
  }
}

async function post(route: string, args: object): Promise<unknown> {
  let response: Response;
  try {
    response = await fetch(`${APP_ORIGIN}/${route}`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(args),
    });
  } catch (error) {
    throw bridgeError(error instanceof Error ? error.message : error);
  }
  if (response.status !== 200) {
    // The native side's refusal: {"code","message"} (docs/bridge.md).
    const text = await response.text().catch(() => "");
    let body: unknown = text || `La llamada falló con estado ${response.status}`;
    try {
      body = JSON.parse(text);
    } catch {
      // not a refusal of the native side: its text, if any, is the message
    }
    throw bridgeError(body);
  }
  const type = response.headers.get("content-type") ?? "";
  if (type.includes("application/octet-stream")) return response.arrayBuffer();
  return response.json();
}

/** Runs one engine command; resolves to its JSON result or raw bytes, rejects with a BridgeError. */
export function invoke<C extends CommandName>(
  command: C,
  ...[args]: Record<string, never> extends CommandArgs<C> ? [args?: CommandArgs<C>] : [args: CommandArgs<C>]
): Promise<CommandResult<C>> {
  const lane = nativeLane();
  const sent = (args ?? {}) as Record<string, unknown>;
  const call = lane ? lane.invoke(command, sent).catch((reason: unknown) => Promise.reject(bridgeError(reason))) : post(`__ipc/${command}`, sent);
  return call as Promise<CommandResult<C>>;
}

/** Runs one shell operation (app_info, open_url, http_fetch, ...); rejects with a BridgeError. */
export function shellCall<T = unknown>(operation: string, args: object = {}): Promise<T> {
  return post(`__shell/${operation}`, args) as Promise<T>;
}

/** Listens to one native event; resolves to the function that ends the subscription. */
export function listen<T = unknown>(name: string, callback: (payload: T) => void): Promise<Unlisten> {
  const handler = (event: Event) => {
    const detail = (event as CustomEvent<BridgeEventDetail>).detail;
    if (detail && detail.event === name) callback(detail.payload as T);
  };
  window.addEventListener(BRIDGE_EVENT, handler);
  return Promise.resolve(() => window.removeEventListener(BRIDGE_EVENT, handler));
}
