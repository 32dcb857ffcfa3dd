import { act, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ThemeProvider, useTheme } from "./ThemeProvider";
import { THEME_KEY } from "./themeStore";

// A controllable "(prefers-color-scheme: dark)".
let systemDark = false;
const queryListeners = new Set<() => void>();
function setSystemDark(dark: boolean) {
  systemDark = dark;
  act(() => queryListeners.forEach((listener) => listener()));
}

beforeEach(() => {
  systemDark = false;
  queryListeners.clear();
  vi.stubGlobal("matchMedia", (query: string) => ({
    media: query,
    get matches() {
      return query.includes("dark") && systemDark;
    },
    addEventListener: (_: string, listener: () => void) => queryListeners.add(listener),
    removeEventListener: (_: string, listener: () => void) => queryListeners.delete(listener),
  }));
});
afterEach(() => vi.unstubAllGlobals());

function Probe() {
  const { theme, resolvedTheme, isDark, setTheme, toggleTheme } = useTheme();
  return (
    <div>
      <p data-testid="state">{`${theme}/${resolvedTheme}/${isDark}`}</p>
      <button onClick={() => setTheme("light")}>claro</button>
      <button onClick={() => setTheme("system")}>sistema</button>
      <button onClick={toggleTheme}>alternar</button>
    </div>
  );
}

const renderTheme = () =>
  render(
    <ThemeProvider defaultTheme="system">
      <Probe />
    </ThemeProvider>,
  );
const state = () => screen.getByTestId("state").textContent;
const rootIsDark = () => document.documentElement.classList.contains("dark");

describe("theme", () => {
  it.each([
    ["dark", "dark/dark/true"],
    ["light", "light/light/false"],
    ["system", "system/light/false"],
    ["Dark", "system/light/false"],
    ["blue", "system/light/false"],
  ])("starts from stored %j", (stored, expected) => {
    window.localStorage.setItem(THEME_KEY, stored);
    renderTheme();
    expect(state()).toBe(expected);
    expect(rootIsDark()).toBe(expected.endsWith("true"));
  });

  it("follows the system live only while the choice is system", async () => {
    renderTheme();
    setSystemDark(true);
    expect(state()).toBe("system/dark/true");
    expect(rootIsDark()).toBe(true);
    await userEvent.click(screen.getByText("claro"));
    expect(window.localStorage.getItem(THEME_KEY)).toBe("light");
    setSystemDark(false);
    setSystemDark(true);
    expect(state()).toBe("light/light/false");
    expect(rootIsDark()).toBe(false);
  });

  it("toggles to the explicit opposite of the theme in effect", async () => {
    systemDark = true;
    renderTheme();
    expect(state()).toBe("system/dark/true");
    await userEvent.click(screen.getByText("alternar"));
    expect(state()).toBe("light/light/false");
    expect(window.localStorage.getItem(THEME_KEY)).toBe("light");
  });

  it("starts as system and still applies changes when the storage is unavailable", async () => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("SecurityError");
    });
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("SecurityError");
    });
    renderTheme();
    expect(state()).toBe("system/light/false");
    await userEvent.click(screen.getByText("alternar"));
    expect(state()).toBe("dark/dark/true");
    expect(rootIsDark()).toBe(true);
  });

  it("refuses to be read outside its provider", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(() => render(<Probe />)).toThrow("useTheme must be used within a ThemeProvider");
  });
});
