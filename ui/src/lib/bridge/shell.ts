// Shell operations of the window (docs/bridge.md, "Shell operations").
import { isInShell, listen, shellCall, type Unlisten } from "./invoke";

export interface AppInfo {
  name: string;
  version: string;
  identifier: string;
  shellVersion: string;
}

export const appInfo = () => shellCall<AppInfo>("app_info");

/** The application's version, or null when the shell cannot tell. */
export async function appVersion(): Promise<string | null> {
  try {
    const info = await appInfo();
    return typeof info?.version === "string" ? info.version : null;
  } catch {
    return null;
  }
}

/** The quorella-desktop: links the application was started with (none outside the window). */
export async function deepLinkCurrent(): Promise<string[] | null> {
  if (!isInShell()) return null;
  return shellCall<string[] | null>("deep_link_current");
}

/** Subscribes to links opened while running; each notification is a list of URLs. */
export async function onDeepLink(callback: (urls: string[]) => void): Promise<Unlisten> {
  if (!isInShell()) return () => {};
  const unlisten = await listen<string[]>("deep-link", (urls) => callback(Array.isArray(urls) ? urls : []));
  try {
    await shellCall("deep_link_listen");
  } catch (error) {
    unlisten();
    throw error;
  }
  return unlisten;
}

/** Opens a web address in the system's default browser. */
export async function openUrl(url: string): Promise<void> {
  if (isInShell()) {
    await shellCall("open_url", { url });
    return;
  }
  window.open(url, "_blank", "noopener,noreferrer");
}

export interface ShellHttpAnswer {
  status: number;
  statusText: string;
  url: string;
  headers: Record<string, string>;
  body: string;
}

export interface ShellHttpRequest {
  requestId: string;
  method: string;
  url: string;
  headers: Record<string, string>;
  body: string | null;
}

export const httpFetch = (request: ShellHttpRequest) =>
  shellCall<ShellHttpAnswer>("http_fetch", request as unknown as Record<string, unknown>);
export const httpCancel = (requestId: string) => shellCall<null>("http_cancel", { requestId });
export const restartApp = () => shellCall<null>("restart");

/** How this copy of the application receives an update: by itself, or through the system's package manager. */
export type UpdateInstaller = "self" | "system" | "none";

export interface UpdateInfo {
  version: string;
  notes: string | null;
  pubDate: string | null;
  installer: UpdateInstaller;
}

/** The update the shell's updater found, or null when there is none. */
export const updateCheck = () => shellCall<UpdateInfo | null>("update_check");

export type UpdateProgressEvent =
  | { event: "Started"; contentLength: number | null }
  | { event: "Progress"; chunkLength: number }
  | { event: "Finished" };

/** Downloads and installs the update found by the last check, reporting its progress events. */
export async function updateInstall(onEvent: (event: UpdateProgressEvent) => void): Promise<void> {
  const unlisten = await listen<UpdateProgressEvent>("update-progress", onEvent);
  try {
    await shellCall<null>("update_install");
  } finally {
    unlisten();
  }
}
