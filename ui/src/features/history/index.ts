export * from "./api";
export * from "./MinutesHistory";
export * from "./listing";
export * from "./components/HistoryScreen";
