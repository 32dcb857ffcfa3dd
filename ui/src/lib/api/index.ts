export * from "./errors";
export * from "./client";
export * from "./account";
export * from "./plans";
export { fetchTransport, shellTransport, type Transport } from "./transport";
