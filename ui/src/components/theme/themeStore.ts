// The colour theme, without React: the user's choice (stored), the system's appearance and the
// theme in effect, applied as the class "dark" on the document's root element.
import { readItem, writeItem } from "../../lib/storage";

export type ThemeChoice = "light" | "dark" | "system";
export type ResolvedTheme = "light" | "dark";

export const THEME_KEY = "quorella-theme";
export const DARK_QUERY = "(prefers-color-scheme: dark)";

export interface ThemeState {
  theme: ThemeChoice;
  resolvedTheme: ResolvedTheme;
}

function storedChoice(fallback: ThemeChoice): ThemeChoice {
  const value = readItem(THEME_KEY);
  return value === "light" || value === "dark" || value === "system" ? value : fallback;
}

function systemQuery(): MediaQueryList | null {
  try {
    return typeof window.matchMedia === "function" ? window.matchMedia(DARK_QUERY) : null;
  } catch {
    return null;
  }
}

export class ThemeStore {
  private state: ThemeState;
  private readonly subscribers = new Set<() => void>();
  private query: MediaQueryList | null = null;
  private readonly onSystemChange = () => {
    if (this.state.theme === "system") this.apply(this.state.theme);
  };

  constructor(defaultChoice: ThemeChoice) {
    const theme = storedChoice(defaultChoice);
    this.state = { theme, resolvedTheme: "light" };
  }

  /** Applies the stored choice and starts following the system's appearance. */
  start(): void {
    if (!this.query) {
      this.query = systemQuery();
      this.query?.addEventListener?.("change", this.onSystemChange);
    }
    this.apply(this.state.theme);
  }

  /** Applies the current choice to the document without listening to the system. */
  applyNow(): void {
    this.apply(this.state.theme);
  }

  stop(): void {
    this.query?.removeEventListener?.("change", this.onSystemChange);
    this.query = null;
  }

  getState = (): ThemeState => this.state;

  subscribe = (callback: () => void): (() => void) => {
    this.subscribers.add(callback);
    return () => {
      this.subscribers.delete(callback);
    };
  };

  setTheme = (theme: ThemeChoice): void => {
    writeItem(THEME_KEY, theme);
    this.apply(theme);
  };

  /** The explicit opposite of the theme in effect. */
  toggleTheme = (): void => {
    this.setTheme(this.state.resolvedTheme === "dark" ? "light" : "dark");
  };

  private systemIsDark(): boolean {
    return Boolean((this.query ?? systemQuery())?.matches);
  }

  private apply(theme: ThemeChoice): void {
    const resolvedTheme: ResolvedTheme = theme === "system" ? (this.systemIsDark() ? "dark" : "light") : theme;
    document.documentElement.classList.toggle("dark", resolvedTheme === "dark");
    if (theme !== this.state.theme || resolvedTheme !== this.state.resolvedTheme) {
      this.state = { theme, resolvedTheme };
      for (const callback of [...this.subscribers]) callback();
    }
  }
}
