/// <reference types="vitest/config" />
import { defineConfig, type Plugin } from "vite";
import react from "@vitejs/plugin-react";

// The window's development policy (script-src 'self') runs no inline script, and the React plugin
// puts its refresh preamble inline into index.html under `vite`: load the same preamble as a
// module of the dev server instead.
function refreshPreambleAsModule(): Plugin {
  return {
    name: "quorella:refresh-preamble-as-module",
    apply: "serve",
    transformIndexHtml: {
      order: "post",
      handler: (html) =>
        html.replace(
          /<script type="module">\s*import \{ injectIntoGlobalHook \}[\s\S]*?<\/script>/,
          '<script type="module" src="/@id/__x00__@vitejs/plugin-react/preamble"></script>',
        ),
    },
  };
}

// Relative asset paths: the built page is served from quorella://localhost/ by the window shell
// and from any folder by `vite preview`.
export default defineConfig({
  base: "./",
  plugins: [react(), refreshPreambleAsModule()],
  server: { port: 1420, strictPort: true, host: "127.0.0.1" },
  preview: { port: 4173, strictPort: false, host: "127.0.0.1" },
  build: { outDir: "dist", emptyOutDir: true, target: "es2022", chunkSizeWarningLimit: 1200 },
  test: {
    environment: "jsdom",
    setupFiles: ["./src/testing/setup.ts"],
    include: ["src/**/*.test.{ts,tsx}"],
    globals: true,
    // Dates and relative days are read in local time: every run reads them in the same zone.
    env: { TZ: "America/Bogota" },
    testTimeout: 30_000,
    restoreMocks: true,
  },
});
