import "@testing-library/jest-dom/vitest";
import { afterEach } from "vitest";

// jsdom draws nothing: a canvas has no context here (instead of jsdom's "not implemented" report).
// Tests that look at what is drawn give canvases a recording context of their own.
HTMLCanvasElement.prototype.getContext = (() => null) as typeof HTMLCanvasElement.prototype.getContext;

afterEach(() => {
  window.localStorage.clear();
  document.documentElement.classList.remove("dark");
});
