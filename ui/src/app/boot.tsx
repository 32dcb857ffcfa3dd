// The rest of the page, loaded by the entry once the start-up screen is on the glass.
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";

export function boot(container: HTMLElement): void {
  createRoot(container).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}
