export * from "./fakeNetwork";
export * from "./fakeShell";
export * from "./fakeAuth";
export * from "./fakeWebApi";
export * from "./fakeStorage";
export * from "./fakeMinutesApi";
export * from "./edges";
export * from "./fakeEngine";
