export * from "./UpdateState";
export * from "./hooks/useUpdater";
export * from "./components/UpdateBanner";
