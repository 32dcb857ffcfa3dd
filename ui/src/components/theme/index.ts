export * from "./themeStore";
export * from "./ThemeProvider";
