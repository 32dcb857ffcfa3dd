export * from "./MinutesHistory";
