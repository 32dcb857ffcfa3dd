// Service settings, fixed when the page is built (Vite env variables, see ui/README.md). The
// window's build passes its own settings (CMake QUORELLA_API_ORIGIN and QUORELLA_BACKEND_ORIGIN),
// so the page, its policy and the native HTTP scope agree; the defaults here serve a page built
// alone and point at quorella-local, the local stand-in for the web API and the hosted backend.

export interface AppConfig {
  /** Origin of the web site (API under /api/ and the pages opened in the browser), no trailing "/". */
  apiBaseUrl: string;
  /** Origin of the hosted backend project, used unchanged. */
  supabaseUrl: string;
  /** Public client key of the hosted backend. */
  supabaseAnonKey: string;
}

export const DEFAULT_API_BASE_URL = "http://localhost:3000";
export const DEFAULT_SUPABASE_URL = "http://127.0.0.1:54321";
/** Development public key of quorella-local (server/README.md; not a secret: every client of the backend sends it). */
export const DEFAULT_SUPABASE_ANON_KEY =
  "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJpc3MiOiJxdW9yZWxsYS1sb2NhbCIsInJlZiI6InF1b3JlbGxhLWRldjAxIiwicm9sZSI6ImFub24iLCJpYXQiOjE3NjU4MDAwMDAsImV4cCI6MjA4MTE2MDAwMH0.7zDqCVBvrpFhJvLSmPZg6BdoWUq_MKamoJZm2SfhEN4";

/** Removes exactly one trailing "/" so that paths starting with "/" can be appended. */
export function trimOneSlash(url: string): string {
  return url.endsWith("/") ? url.slice(0, -1) : url;
}

function nonEmpty(value: string | undefined, fallback: string): string {
  return value && value.trim() !== "" ? value.trim() : fallback;
}

export function readConfig(env: Partial<ImportMetaEnv>): AppConfig {
  return {
    apiBaseUrl: trimOneSlash(nonEmpty(env.VITE_API_BASE_URL, DEFAULT_API_BASE_URL)),
    supabaseUrl: nonEmpty(env.VITE_SUPABASE_URL, DEFAULT_SUPABASE_URL),
    supabaseAnonKey: nonEmpty(env.VITE_SUPABASE_ANON_KEY, DEFAULT_SUPABASE_ANON_KEY),
  };
}

export const appConfig: AppConfig = Object.freeze(readConfig(import.meta.env));

/** Host part of the web site's origin ("quorella.app", "localhost:3000"). */
export function apiHost(config: AppConfig = appConfig): string {
  try {
    return new URL(config.apiBaseUrl).host;
  } catch {
    return config.apiBaseUrl;
  }
}
