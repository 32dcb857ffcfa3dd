export * from "./api";
export * from "./rules";
export * from "./GenerationPipeline";
export * from "./useGenerationSide";
export * from "./components/GenerationPanel";
