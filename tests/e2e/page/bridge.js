// The page's side of the bridge (docs/bridge.md), for the test page and the end-to-end tests.
// invoke(command, args) → parsed JSON | ArrayBuffer; rejects with an Error whose message is the
// answer's Spanish text and whose `code` is its code.
// listen(event, callback) → Promise of an unlisten function.

const base = "quorella://localhost";

async function call(route, args) {
  const answer = await fetch(`${base}/${route}`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(args ?? {}),
  });
  const type = answer.headers.get("Content-Type") ?? "";
  if (!answer.ok) {
    const text = await answer.text();
    let refusal = { code: "internal", message: text };
    try {
      refusal = JSON.parse(text);
    } catch {
      // not a refusal of the bridge: its text is the message
    }
    throw Object.assign(new Error(refusal.message), { code: refusal.code });
  }
  if (type.startsWith("application/octet-stream")) return answer.arrayBuffer();
  return answer.json();
}

// Engine commands take the native lane when the app's extension offers it (raw answers arrive
// without being streamed through the scheme), else the app scheme.
export function invoke(command, args) {
  const lane = window.quorellaNative;
  if (lane) return lane.invoke(command, args ?? {});
  return call(`__ipc/${command}`, args);
}

export function shell(operation, args) {
  return call(`__shell/${operation}`, args);
}

export async function listen(event, callback) {
  const handler = (e) => {
    if (e.detail && e.detail.event === event) callback(e.detail.payload);
  };
  window.addEventListener("quorella-bridge-event", handler);
  return () => window.removeEventListener("quorella-bridge-event", handler);
}
