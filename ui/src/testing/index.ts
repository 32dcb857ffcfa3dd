export * from "./fakeNetwork";
export * from "./fakeShell";
export * from "./fakeAuth";
export * from "./fakeWebApi";
export * from "./edges";
export * from "./fakeEngine";
