export * from "./deepLinks";
export * from "./AuthProvider";
export * from "./useOAuthSignIn";
