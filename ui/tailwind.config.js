/** @type {import('tailwindcss').Config} */
export default {
  content: ["./index.html", "./src/**/*.{ts,tsx}"],
  darkMode: "class",
  theme: {
    extend: {
      colors: {
        brand: {
          DEFAULT: "#AD46CE",
          fill: "#922FB1",
          strong: "#792593",
          light: "#C581DA",
          tint: "#F5E8FA",
        },
        night: "#0B1020",
        paper: "#FAF8F5",
      },
      fontFamily: {
        sans: ["system-ui", "-apple-system", "BlinkMacSystemFont", "Segoe UI", "Cantarell", "Ubuntu", "sans-serif"],
      },
    },
  },
  plugins: [],
};
