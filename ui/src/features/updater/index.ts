export * from "./UpdateState";
export * from "./components/UpdateBanner";
