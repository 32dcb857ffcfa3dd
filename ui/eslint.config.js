// Lint rules of the user interface: ESLint's and typescript-eslint's recommended sets, the rules
// of hooks, and the import boundaries of the layout (README.md, "Layout"): a feature imports
// lib/, components/, its own folder and the features it is built on (`builtOn`); lib/ imports
// lib/ only; components/ imports lib/ and components/; nothing but app/ imports app/; code that
// ships never imports the test fakes.
import { readdirSync } from "node:fs";
import js from "@eslint/js";
import importPlugin from "eslint-plugin-import";
import reactHooks from "eslint-plugin-react-hooks";
import tseslint from "typescript-eslint";

const features = readdirSync(`${import.meta.dirname}/src/features`, { withFileTypes: true })
  .filter((entry) => entry.isDirectory())
  .map((entry) => entry.name);

// A feature built on another: the recording screen joins the generation pipeline to the recording.
const builtOn = { recording: ["generation"] };

const boundaries = [
  { target: "./src/lib", from: ["./src/app", "./src/features", "./src/components"], message: "lib/ imports lib/ only." },
  { target: "./src/components", from: ["./src/app", "./src/features"], message: "components/ imports lib/ and components/ only." },
  { target: "./src/features", from: "./src/app", message: "A feature does not import app/." },
  ...features.map((name) => ({
    target: `./src/features/${name}`,
    from: "./src/features",
    except: [`./${name}`, ...(builtOn[name] ?? []).map((other) => `./${other}`)],
    message: "A feature imports lib/, components/ and its own folder only.",
  })),
];

export default tseslint.config(
  { ignores: ["dist/", "node_modules/", "art/", "public/"] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  {
    files: ["src/**/*.{ts,tsx}"],
    plugins: { import: importPlugin, "react-hooks": reactHooks },
    settings: { "import/resolver": { node: { extensions: [".ts", ".tsx", ".js"] } } },
    rules: {
      ...reactHooks.configs["recommended-latest"].rules,
      "react-hooks/exhaustive-deps": "error",
      "import/no-restricted-paths": ["error", { zones: boundaries }],
      "@typescript-eslint/no-unused-vars": ["error", { argsIgnorePattern: "^_", varsIgnorePattern: "^_" }],
    },
  },
  {
    files: ["src/**/*.{ts,tsx}"],
    ignores: ["src/**/*.test.{ts,tsx}", "src/testing/**"],
    rules: {
      "no-restricted-imports": [
        "error",
        { patterns: [{ group: ["**/testing", "**/testing/*"], message: "Test fakes stay out of the shipped code." }] },
      ],
    },
  },
);
