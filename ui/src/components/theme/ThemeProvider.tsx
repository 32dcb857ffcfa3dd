import { createContext, useContext, useEffect, useState, useSyncExternalStore, type ReactNode } from "react";
import { ThemeStore, type ResolvedTheme, type ThemeChoice } from "./themeStore";

export interface ThemeContextValue {
  theme: ThemeChoice;
  resolvedTheme: ResolvedTheme;
  isDark: boolean;
  setTheme: (theme: ThemeChoice) => void;
  toggleTheme: () => void;
}

const ThemeContext = createContext<ThemeContextValue | null>(null);

export function ThemeProvider({ defaultTheme = "system", children }: { defaultTheme?: ThemeChoice; children: ReactNode }) {
  // The class is applied before the first paint; the system listener only while mounted.
  const [store] = useState(() => {
    const created = new ThemeStore(defaultTheme);
    created.applyNow();
    return created;
  });
  useEffect(() => {
    store.start();
    return () => store.stop();
  }, [store]);
  const state = useSyncExternalStore(store.subscribe, store.getState);
  const value: ThemeContextValue = {
    theme: state.theme,
    resolvedTheme: state.resolvedTheme,
    isDark: state.resolvedTheme === "dark",
    setTheme: store.setTheme,
    toggleTheme: store.toggleTheme,
  };
  return <ThemeContext.Provider value={value}>{children}</ThemeContext.Provider>;
}

export function useTheme(): ThemeContextValue {
  const value = useContext(ThemeContext);
  if (!value) throw new Error("useTheme must be used within a ThemeProvider");
  return value;
}
