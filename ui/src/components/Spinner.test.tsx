import { act, render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { Spinner } from "./Spinner";

const turn = (container: HTMLElement) => container.querySelector("g")?.getAttribute("transform");

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe("Spinner", () => {
  it("turns an eighth four times a second, and stands still when reduced motion is asked for", () => {
    vi.useFakeTimers();
    const moving = render(<Spinner />);
    expect(turn(moving.container)).toBe("rotate(0 12 12)");
    act(() => vi.advanceTimersByTime(250));
    expect(turn(moving.container)).toBe("rotate(45 12 12)");
    act(() => vi.advanceTimersByTime(7 * 250));
    expect(turn(moving.container)).toBe("rotate(0 12 12)");
    moving.unmount();

    vi.stubGlobal("matchMedia", (query: string) => ({ matches: query === "(prefers-reduced-motion: reduce)", addEventListener: () => undefined, removeEventListener: () => undefined }));
    const still = render(<Spinner />);
    act(() => vi.advanceTimersByTime(2000));
    expect(turn(still.container)).toBe("rotate(0 12 12)");
    expect(vi.getTimerCount()).toBe(0);
  });
});
