// Joins the generation pipeline to the recording screen: the pipeline lives as long as the screen
// (created and taken up when it appears, detached when it goes), the recording handed to it
// leaves the store only once its minutes are saved (also when the job was taken up after a
// restart: the pipeline keeps the recording's id with its own job), a recording running when a
// job is taken up is closed and kept, and starting over resets both sides.
import { useCallback, useEffect, useRef, useState, useSyncExternalStore } from "react";
import { GenerationPipeline, type GenerationState } from "./GenerationPipeline";
import { isBusy } from "./rules";

/** What the generation side needs of the recording side (the recording screen's model). */
export interface RecordingSide {
  get(): { state: "idle" | "recording" | "ready"; currentId: string | null };
  subscribe(callback: () => void): () => void;
  stop(): Promise<void>;
  keep(): void;
  reset(): Promise<void>;
  consume(): Promise<void>;
  /** Removes a stored recording by its id. */
  discard(id: string): Promise<void>;
}

export interface GenerationSide {
  state: GenerationState;
  /** Cancel, retry the save: the pipeline itself (null for the first render). */
  pipeline: GenerationPipeline | null;
  /** The minutes saved last by this screen, to open them. */
  savedActaId: string | null;
  /** A recording was running when a job was taken up: it was closed and kept. */
  stoppedForGeneration: boolean;
  generate(audio: Blob, name: string): void;
  /** Back to a fresh screen; the recording stays in the store when `keep`. */
  startOver(keep: boolean): void;
}

const IDLE_STATE: GenerationState = { phase: "idle", job: null, adopted: false, error: null, notice: null, canRetrySave: false };
const noSubscription = () => () => {};

export function useGenerationSide(recorder: RecordingSide, onSaved: (actaId: string | null) => void): GenerationSide {
  const [pipeline, setPipeline] = useState<GenerationPipeline | null>(null);
  const [savedActaId, setSavedActaId] = useState<string | null>(null);
  const [stoppedForGeneration, setStoppedForGeneration] = useState(false);
  const latest = useRef({ recorder, onSaved });
  useEffect(() => {
    latest.current = { recorder, onSaved };
  });

  useEffect(() => {
    const created = new GenerationPipeline({
      onSaved: (actaId, recordingId) => {
        const { recorder: side, onSaved: savedHandler } = latest.current;
        if (actaId !== null && recordingId !== null) {
          if (side.get().currentId === recordingId) void side.consume();
          else void side.discard(recordingId);
        }
        setSavedActaId(actaId);
        savedHandler(actaId);
      },
    });
    setPipeline(created);
    created.start();
    return () => created.detach();
  }, []);

  const state = useSyncExternalStore(pipeline?.subscribe ?? noSubscription, pipeline?.get ?? (() => IDLE_STATE));

  // A job taken up while the engine records (the screen came back during a recording): the
  // recording is closed and kept, whichever of the two is known first.
  useEffect(() => {
    if (!pipeline) return;
    let stopping = false;
    const check = () => {
      const side = latest.current.recorder;
      if (stopping || !isBusy(pipeline.get().phase) || side.get().state !== "recording") return;
      stopping = true;
      setStoppedForGeneration(true);
      void side.stop().finally(() => (stopping = false));
    };
    const fromPipeline = pipeline.subscribe(check);
    const fromRecorder = recorder.subscribe(check);
    return () => {
      fromPipeline();
      fromRecorder();
    };
  }, [pipeline, recorder]);

  const generate = useCallback(
    (audio: Blob, name: string) => {
      if (!pipeline) return;
      void pipeline.generate(audio, name, latest.current.recorder.get().currentId);
    },
    [pipeline],
  );

  const startOver = useCallback(
    (keep: boolean) => {
      pipeline?.reset();
      const side = latest.current.recorder;
      if (keep) side.keep();
      else void side.reset();
      setSavedActaId(null);
      setStoppedForGeneration(false);
    },
    [pipeline],
  );

  return { state, pipeline, savedActaId, stoppedForGeneration, generate, startOver };
}
