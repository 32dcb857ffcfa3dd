import { afterEach, describe, expect, it, vi } from "vitest";
import { getMicrophone, getTrimSilence, MICROPHONE_KEY, setMicrophone, setTrimSilence, TRIM_SILENCE_KEY } from "./preferences";

afterEach(() => vi.restoreAllMocks());

describe("trim-silence preference", () => {
  it.each([
    [null, true],
    ["false", false],
    ["true", true],
    ["False", true],
    ["no", true],
    ["", true],
  ])("stored %j reads as %j", (stored, expected) => {
    if (stored !== null) window.localStorage.setItem(TRIM_SILENCE_KEY, stored);
    expect(getTrimSilence()).toBe(expected);
  });

  it("stores the text form and survives an unusable storage", () => {
    setTrimSilence(false);
    expect(window.localStorage.getItem(TRIM_SILENCE_KEY)).toBe("false");
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("SecurityError");
    });
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("QuotaExceededError");
    });
    expect(getTrimSilence()).toBe(true);
    expect(() => setTrimSilence(true)).not.toThrow();
  });
});

describe("microphone preference", () => {
  it("stores a choice and removes the key for the automatic one", () => {
    expect(getMicrophone()).toBeNull();
    setMicrophone("pulse:alsa_input.usb");
    expect(getMicrophone()).toBe("pulse:alsa_input.usb");
    setMicrophone(null);
    expect(window.localStorage.getItem(MICROPHONE_KEY)).toBeNull();
  });
});
