export * from "./invoke";
export * from "./types";
export * from "./commands";
export * from "./shell";
