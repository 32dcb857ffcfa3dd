export { RecorderModel, TICK_INTERVAL_MS, type LiveState, type RecorderState, type RecorderStatus } from "./RecorderModel";
export { commandErrorText } from "./texts";
export { RecordingScreen, type RecordingScreenProps } from "./components/RecordingScreen";
export { FinishedCard, type FinishedCardProps } from "./components/FinishedCard";
