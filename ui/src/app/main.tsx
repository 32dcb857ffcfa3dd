// The page's entry. The start-up screen is plain markup in index.html, painted with the style
// sheet alone; this entry only waits for that first frame, then loads the rest of the page
// (React, the session, the backend's client, the screens) as a chunk of its own, which takes
// over the same root. No script runs, and nothing starts on the network, before the first paint.
import "./index.css";

let loading = false;
function loadPage(): void {
  if (loading) return;
  loading = true;
  const root = document.getElementById("root")!;
  import("./boot").then(
    ({ boot }) => boot(root),
    () => {
      // Without the page's code there is no React to draw with: the message goes in as markup.
      const failure = document.createElement("div");
      failure.className =
        "flex h-full min-h-screen items-center justify-center bg-[#07080d] p-10 text-center text-sm text-slate-300";
      failure.setAttribute("role", "alert");
      failure.textContent = "No se pudo cargar la aplicación. Ciérrala y vuelve a abrirla.";
      root.replaceChildren(failure);
    },
  );
}

// requestAnimationFrame runs just before the frame is painted; the timeout after it, once it is.
// A view that is not on screen paints no frames: the page then loads on the plain timer.
requestAnimationFrame(() => setTimeout(loadPage, 0));
setTimeout(loadPage, 250);
