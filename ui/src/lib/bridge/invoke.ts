// The page's side of the bridge to the native shell (docs/bridge.md): engine commands take the
// native lane when the window offers it (window.quorellaNative: large answers arrive in one piece),
// else, like the shell operations, a POST to a same-origin route of the app scheme; events arrive
// as "quorella-bridge-event" DOM events.

export const APP_ORIGIN = "quorella://localhost";
export const BRIDGE_EVENT = "quorella-bridge-event";

export type Unlisten = () => void;

interface BridgeEventDetail {
  event: string;
  payload: unknown;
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

async function post(route: string, args: Record<string, unknown>): Promise<unknown> {
  let response: Response;
  try {
    response = await fetch(`${APP_ORIGIN}/${route}`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(args),
    });
  } catch (error) {
    throw error instanceof Error ? error.message : String(error);
  }
  if (response.status !== 200) {
    // The native side's Spanish text, passed on unchanged as a plain string.
    throw await response.text().catch(() => `La llamada falló con estado ${response.status}`);
  }
  const type = response.headers.get("content-type") ?? "";
  if (type.includes("application/octet-stream")) return response.arrayBuffer();
  return response.json();
}

/** Runs one engine command; resolves to its JSON result or raw bytes, rejects with its text. */
export function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  const lane = nativeLane();
  if (lane) return lane.invoke(command, args) as Promise<T>;
  return post(`__ipc/${command}`, args) as Promise<T>;
}

/** Runs one shell operation (app_info, open_url, http_fetch, ...). */
export function shellCall<T = unknown>(operation: string, args: Record<string, unknown> = {}): Promise<T> {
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
