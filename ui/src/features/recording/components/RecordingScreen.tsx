// The first tab: choose the microphone and the system audio, record, watch the clock and the
// levels, then take the finished recording further; the recordings left unprocessed are listed.
import { useEffect, useState } from "react";
import { Mic, SlidersHorizontal, Square } from "lucide-react";
import { useStore } from "../../../lib/store";
import { GenerationPanel, useGenerationSide } from "../../generation";
import { RecorderModel, type RecorderState } from "../RecorderModel";
import { MAX_UPLOAD_BYTES } from "../texts";
import { MicrophonePicker, SystemAudioSwitch, WindowPicker, type PickerKind } from "./CaptureSettings";
import { FinishedCard } from "./FinishedCard";
import { Clock, ClockLine, LevelBars, PulseDot, Waveform } from "./LiveDisplays";
import { NoticeBanner } from "./NoticeBanner";
import { CARD, FOCUS, Message } from "./parts";
import { PendingList } from "./PendingList";
import { Spinner } from "../../../components/Spinner";
import { useShownAfter } from "../../../components/useShownAfter";

/** A start or a stop that takes longer than this shows the spinner in the record button. */
export const RECORD_SPINNER_AFTER_MS = 400;

export interface RecordingScreenProps {
  /** Minutes were saved (their id) or a followed job ended (null): the history is refreshed. */
  onSaved?: (actaId: string | null) => void;
  /** Opens saved minutes in the system's browser. */
  onOpenActa?: (actaId: string) => void;
}

/** The screen's model, made when the screen appears and let go when it goes. */
function useRecorder(): RecorderModel {
  const [model] = useState(() => new RecorderModel());
  useEffect(() => {
    model.open();
    return () => model.dispose();
  }, [model]);
  return model;
}

function announcement(state: RecorderState["state"]): string {
  if (state === "recording") return "Grabación en curso.";
  if (state === "ready") return "Grabación detenida. Lista para procesar.";
  return "";
}

/**
 * Whether the system audio can be taken from one source and which kind: the windows of a backend
 * that offers them, or the applications playing on the Linux sound server while it lists any (or
 * one was chosen, which then shows as closed). None otherwise.
 */
function pickerKind(state: RecorderState): PickerKind | null {
  if (state.systemAudio === "wasapi") return "windows";
  if (state.systemAudio === "pulse" && (state.windows.length > 0 || state.applicationWindow !== null)) return "applications";
  return null;
}

/**
 * The record button changes colour at once when a recording starts or stops, and its halo is a
 * ring without blur: a colour transition there kept the web view painting frames while the screen
 * changed, and a blurred shadow is repainted whole with the clock that sits under it every second.
 */
function RecordControl({ model, state }: { model: RecorderModel; state: RecorderState }) {
  const recording = state.state === "recording";
  const spinning = useShownAfter(state.busy, RECORD_SPINNER_AFTER_MS);
  const picker = pickerKind(state);
  const systemLabel = picker !== null && state.includeSystemAudio && state.applicationWindow !== null ? "Audio de la aplicación" : "Audio del sistema";
  return (
    <>
      <section className={`${CARD} flex flex-col items-center gap-4 px-6 py-8 text-center`} aria-label="Grabación">
        {recording ? (
          <span className="inline-flex items-center gap-2 rounded-full bg-red-50 px-3 py-1 text-[11px] font-bold tracking-[0.14em] text-red-600 dark:bg-red-500/10 dark:text-red-400">
            <PulseDot model={model} />
            GRABANDO REUNIÓN
          </span>
        ) : null}
        <button
          key="record-button"
          type="button"
          aria-label={recording ? "Detener grabación" : "Iniciar grabación"}
          disabled={state.busy}
          onClick={recording ? model.stop : model.start}
          className={`relative flex h-24 w-24 items-center justify-center rounded-full text-white disabled:cursor-wait ${
            recording
              ? "bg-red-500 shadow-[0_0_0_6px_rgb(239_68_68/0.15)] hover:bg-red-600"
              : "bg-gradient-to-br from-brand to-brand-fill shadow-[0_0_0_6px_rgb(173_70_206/0.15)] hover:from-brand-fill hover:to-brand-strong"
          } ${FOCUS}`}
        >
          {spinning ? (
            <Spinner className="h-9 w-9" />
          ) : recording ? (
            <Square className="h-8 w-8" fill="currentColor" aria-hidden="true" />
          ) : (
            <Mic className="h-10 w-10" aria-hidden="true" />
          )}
        </button>
        {recording ? (
          <>
            <Clock model={model} />
            <Waveform model={model} />
            <ClockLine model={model} />
          </>
        ) : (
          <div>
            <h2 className="text-lg font-semibold text-slate-900 dark:text-white">Iniciar grabación</h2>
            <p className="mt-1 text-sm text-slate-500 dark:text-slate-400">Haz clic en el micrófono para comenzar a grabar la reunión y generar el acta con IA.</p>
          </div>
        )}
      </section>
      {recording ? (
        <section className={`${CARD} p-5`} aria-labelledby="levels-heading">
          <div className="mb-4 flex items-center justify-between gap-3">
            <h2 id="levels-heading" className="text-[15px] font-semibold text-slate-900 dark:text-slate-100">
              Nivel de entrada
            </h2>
            {state.activeMicrophone ? (
              <span className="flex min-w-0 items-center gap-1.5 text-xs font-medium text-slate-500 dark:text-slate-400" data-testid="active-microphone">
                <Mic className="h-3.5 w-3.5 shrink-0" aria-hidden="true" />
                <span className="truncate">{state.activeMicrophone}</span>
              </span>
            ) : null}
          </div>
          <LevelBars model={model} systemLabel={systemLabel} systemDisabled={!state.includeSystemAudio || state.warning !== null} />
        </section>
      ) : (
        <section className={`${CARD} space-y-5 p-5`} aria-labelledby="capture-heading">
          <h2 id="capture-heading" className="flex items-center gap-2 text-[15px] font-semibold text-slate-900 dark:text-slate-100">
            <SlidersHorizontal className="h-[18px] w-[18px] text-brand dark:text-brand-light" aria-hidden="true" />
            Configuración de captura de audio
          </h2>
          <MicrophonePicker devices={state.devices} microphone={state.microphone} onChange={model.setMicrophone} disabled={state.busy} />
          <SystemAudioSwitch available={state.systemAudioAvailable} include={state.includeSystemAudio} onChange={model.setIncludeSystemAudio} />
          {picker !== null && state.includeSystemAudio ? (
            <WindowPicker kind={picker} windows={state.windows} chosen={state.applicationWindow} onChange={model.setApplicationWindow} onRefresh={() => void model.refreshWindows()} />
          ) : null}
        </section>
      )}
    </>
  );
}

export function RecordingScreen({ onSaved, onOpenActa }: RecordingScreenProps) {
  const model = useRecorder();
  const state = useStore(model);
  const [name, setName] = useState("");
  const saving = state.savingId !== null;
  const oversized = state.blob !== null && state.blob.size > MAX_UPLOAD_BYTES;
  // The generation side: while it is not idle its cards take the place of the recording blocks.
  const generation = useGenerationSide(model, (actaId) => onSaved?.(actaId));
  const idle = generation.state.phase === "idle";

  return (
    <div className="mx-auto max-w-3xl space-y-5 p-6">
      <p className="sr-only" role="status" aria-live="polite">
        {announcement(state.state)}
      </p>
      {state.notice ? <NoticeBanner notice={state.notice} onDismiss={model.dismissNotice} /> : null}
      {state.warning ? <Message tone="warning">{`Grabando solo micrófono: ${state.warning}`}</Message> : null}
      {generation.stoppedForGeneration ? (
        <Message tone="warning">
          Detuvimos la grabación porque ya tenías una generación en curso. El audio quedó guardado en el equipo y aparece abajo cuando esta termine.
        </Message>
      ) : null}
      {state.error ? (
        <Message tone="error" role="alert">
          {state.error}
        </Message>
      ) : null}
      {state.saveError ? (
        <Message tone="error" role="alert">
          {state.saveError}
        </Message>
      ) : null}
      {state.savedAudio ? (
        <Message tone="success" role="status">
          Audio guardado como MP3. Puedes subirlo más tarde desde la app web para generar el acta.
        </Message>
      ) : null}
      {state.state === "idle" && idle && state.pending.length > 0 ? (
        <PendingList
          pending={state.pending}
          savingId={state.savingId}
          busy={state.busy}
          onProcess={(meta) => void model.recover(meta)}
          onSave={(id) => void model.save(id)}
          onDiscard={(id) => void model.discard(id)}
        />
      ) : null}
      {idle && state.blob === null ? <RecordControl model={model} state={state} /> : null}
      {idle && state.blob !== null ? (
        <FinishedCard
          seconds={state.seconds}
          trimmedSeconds={state.trimmedSeconds}
          oversized={oversized}
          saving={saving}
          name={name}
          onNameChange={setName}
          onGenerate={() => state.blob && generation.generate(state.blob, name)}
          onDiscard={() => {
            setName("");
            void model.reset();
          }}
          onKeep={() => {
            setName("");
            model.keep();
          }}
          onSave={() => void model.saveCurrent()}
        />
      ) : null}
      <GenerationPanel
        state={generation.state}
        savedActaId={generation.savedActaId}
        stoppedForGeneration={generation.stoppedForGeneration}
        hasRecording={state.blob !== null}
        exporting={saving}
        onCancel={() => generation.pipeline?.cancel()}
        onRetry={() => state.blob && generation.generate(state.blob, name)}
        onRetrySave={() => generation.pipeline?.retrySave()}
        onStartOver={(keep) => {
          setName("");
          generation.startOver(keep);
        }}
        onSaveAudio={() => void model.saveCurrent()}
        onOpenActa={(id) => onOpenActa?.(id)}
      />
    </div>
  );
}
