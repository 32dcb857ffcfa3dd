export { RecorderModel, TICK_INTERVAL_MS, type LiveState, type RecorderState, type RecorderStatus } from "./RecorderModel";
export { commandErrorText } from "./texts";
