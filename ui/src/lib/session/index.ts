export * from "./deepLinks";
export * from "./AuthProvider";
