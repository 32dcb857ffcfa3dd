import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import page from "../../index.html?raw";
import { StartupScreen } from "./frame/StartupScreen";

// The window paints the start-up screen from index.html before any script runs; the page's code
// then draws StartupScreen in its place. The two must be the same screen, or the start flickers.
describe("start-up screen in index.html", () => {
  it("is the markup StartupScreen draws", () => {
    const root = new DOMParser().parseFromString(page, "text/html").getElementById("root");
    const drawn = document.createElement("div");
    drawn.innerHTML = renderToStaticMarkup(<StartupScreen />);
    expect(root).not.toBeNull();
    expect(root!.children).toHaveLength(1);
    expect(root!.firstElementChild!.isEqualNode(drawn.firstElementChild)).toBe(true);
  });
});
