// The page's entry. The first screen needs only its own code: this small entry draws the start-up
// screen at once, and the rest of the page (session, the backend's client, the screens) arrives
// as a chunk of its own once that screen is on the glass, then takes over the same root. Nothing
// of the rest, and so nothing on the network, starts before the first paint.
import { StrictMode } from "react";
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import { StartupScreen } from "./frame/StartupScreen";
import "./index.css";

const root = createRoot(document.getElementById("root")!);
flushSync(() =>
  root.render(
    <StrictMode>
      <StartupScreen />
    </StrictMode>,
  ),
);

let loading = false;
function loadPage(): void {
  if (loading) return;
  loading = true;
  import("./App").then(
    ({ App }) =>
      root.render(
        <StrictMode>
          <App />
        </StrictMode>,
      ),
    () => root.render(<StartupFailure />),
  );
}

function StartupFailure() {
  return (
    <div className="flex h-full min-h-screen items-center justify-center bg-[#07080d] p-10 text-center text-sm text-slate-300" role="alert">
      No se pudo cargar la aplicación. Ciérrala y vuelve a abrirla.
    </div>
  );
}

// requestAnimationFrame runs just before the frame is painted; the timeout after it, once it is.
// A view that is not on screen paints no frames: the page then loads on the plain timer.
requestAnimationFrame(() => setTimeout(loadPage, 0));
setTimeout(loadPage, 250);
