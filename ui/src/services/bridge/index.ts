export * from "./invoke";
export * from "./commands";
export * from "./shell";
