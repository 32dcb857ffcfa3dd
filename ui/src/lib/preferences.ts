// The user's local preferences (web view local storage).
import { readItem, removeItem, writeItem } from "./storage";

export const TRIM_SILENCE_KEY = "quorella:trim-silence";
export const MICROPHONE_KEY = "quorella:microphone";

/** On unless the stored text is exactly "false"; on when the storage cannot be read. */
export function getTrimSilence(): boolean {
  return readItem(TRIM_SILENCE_KEY) !== "false";
}

export function setTrimSilence(on: boolean): void {
  writeItem(TRIM_SILENCE_KEY, on ? "true" : "false");
}

/** The chosen microphone's device id, or null for the system's default. */
export function getMicrophone(): string | null {
  const value = readItem(MICROPHONE_KEY);
  return value ? value : null;
}

/** Stores a non-empty choice; the automatic choice (null or "") removes the key. */
export function setMicrophone(id: string | null): void {
  if (id) writeItem(MICROPHONE_KEY, id);
  else removeItem(MICROPHONE_KEY);
}
