// The one door to the web view's local storage. Failures never reach the user: reads give
// null, writes are dropped.

function store(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

export function readItem(key: string): string | null {
  try {
    return store()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function writeItem(key: string, value: string): void {
  try {
    store()?.setItem(key, value);
  } catch {
    /* storage full or unavailable: the value applies for this run only */
  }
}

export function removeItem(key: string): void {
  try {
    store()?.removeItem(key);
  } catch {
    /* ignored */
  }
}

/** Storage adapter for the backend client (its session and proof-key verifiers). */
export const backendStorage = {
  getItem: (key: string) => readItem(key),
  setItem: (key: string, value: string) => writeItem(key, value),
  removeItem: (key: string) => removeItem(key),
};
