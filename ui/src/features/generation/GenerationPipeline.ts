// From a recording to saved minutes: uploads the audio, asks the web API for a generation job,
// follows it by polling and saves its Markdown as minutes. The job this client started is kept
// in local storage, so a later instance (the tab shown again, the app started again) takes it up.
//
// Single-threaded and asynchronous: every step remembers the operation number it started under
// and does nothing more once `generate`, `cancel` or `reset` changed it; after `detach` nothing
// is shown any more, though work under way (an upload, a job's creation, a save) runs to its end.
import { ApiClientError, errorMessage } from "../../lib/api";
import { getSession, loadStorageClient, removeAudio } from "../../lib/backend";
import { readItem, removeItem, writeItem } from "../../lib/storage";
import { Store } from "../../lib/store";
import { actasApi, generationJobsApi, type GenerationJob, type NewActa } from "./api";
import {
  audioName,
  deriveTitle,
  isActiveJob,
  OWN_JOB_KEY,
  OWN_JOB_RECORDING_KEY,
  POLL_DELAY_MS,
  POLL_FAILURE_LIMIT,
  shownPhase,
  TEXTS,
  type GenerationPhase,
} from "./rules";
import { CancelSignal, CancelledError, uploadForGeneration, type UploadProgress } from "./upload";

export interface GenerationState {
  phase: GenerationPhase;
  /** The last job record received. */
  job: GenerationJob | null;
  /** The followed job was not started by this client (one was already running). */
  adopted: boolean;
  error: string | null;
  notice: string | null;
  /** Saving the minutes of a finished job failed; `retrySave` saves them again. */
  canRetrySave: boolean;
}

export interface PipelineOptions {
  /**
   * Called with the id of the minutes just saved, or null when a job this client did not start
   * ended; and with the id of the stored recording the saved minutes were made from, when known
   * (also for a job taken up after a restart), else null.
   */
  onSaved: (actaId: string | null, recordingId: string | null) => void;
  /** Delay between the end of one poll and the next (2 s). */
  pollDelayMs?: number;
}

const IDLE: GenerationState = { phase: "idle", job: null, adopted: false, error: null, notice: null, canRetrySave: false };

interface OwnJobLink {
  recording: string | null;
  user: string | null;
}

/** What is stored beside the own job's key, when it names that job. */
function storedLinkOf(jobId: string): OwnJobLink {
  const none: OwnJobLink = { recording: null, user: null };
  try {
    const link: unknown = JSON.parse(readItem(OWN_JOB_RECORDING_KEY) ?? "null");
    if (typeof link !== "object" || link === null) return none;
    const { job, recording, user } = link as { job?: unknown; recording?: unknown; user?: unknown };
    if (job !== jobId) return none;
    const text = (value: unknown) => (typeof value === "string" && value !== "" ? value : null);
    return { recording: text(recording), user: text(user) };
  } catch {
    return none;
  }
}

/** The signed-in account, or null when it cannot be read. */
async function signedInUser(): Promise<string | null> {
  try {
    return (await getSession())?.user?.id ?? null;
  } catch {
    return null;
  }
}

const nonBlank = (text: string | null | undefined): text is string => typeof text === "string" && text.trim() !== "";

/** The web API said that the job does not exist (as opposed to not answering at all). */
const isUnknownJob = (error: unknown) => error instanceof ApiClientError && error.status === 404;

export class GenerationPipeline extends Store<GenerationState> {
  private readonly onSaved: (actaId: string | null, recordingId: string | null) => void;
  private readonly pollDelayMs: number;
  private operation = 0;
  private attached = true;
  private startedUp = false;
  private ownJobId: string | null = null;
  /** The stored recording the own job was made from. */
  private ownRecordingId: string | null = null;
  private title = "";
  private failedPolls = 0;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private signal = new CancelSignal();
  private retryJob: GenerationJob | null = null;

  constructor(options: PipelineOptions) {
    super(IDLE);
    this.onSaved = options.onSaved;
    this.pollDelayMs = options.pollDelayMs ?? POLL_DELAY_MS;
  }

  /**
   * Takes up the own job left by an earlier instance, else a job already running; once. An own
   * job that another account started (it signed out meanwhile) is left stored for that account:
   * to this one the service would say that it does not exist.
   */
  start(): void {
    if (this.startedUp || !this.attached) return;
    this.startedUp = true;
    void loadStorageClient();
    void this.startUp(this.operation);
  }

  private async startUp(operation: number): Promise<void> {
    const stored = readItem(OWN_JOB_KEY);
    const link = stored ? storedLinkOf(stored) : null;
    // An account that cannot be read (no network to refresh an expired session) is taken for the
    // owner: the job is asked for and the link kept on a transport failure.
    const current = stored && link?.user ? await signedInUser() : null;
    if (stored && link?.user && current !== null && current !== link.user) {
      if (this.isCurrent(operation)) await this.takeUpRunning(operation);
      return;
    }
    if (!this.isCurrent(operation)) return;
    if (stored && link) {
      this.ownJobId = stored;
      this.ownRecordingId = link.recording;
      await this.resumeOwn(stored, operation, 0);
    } else {
      await this.takeUpRunning(operation);
    }
  }

  /** The screen is gone: polling stops and nothing more is shown. */
  detach(): void {
    this.attached = false;
    this.stopTimer();
  }

  /**
   * Starts a new generation from the audio and the meeting name as typed; abandons what ran
   * before. `recordingId` names the stored recording the audio comes from, handed back to
   * `onSaved` once its minutes are saved.
   */
  generate = async (audio: Blob, title: string, recordingId: string | null = null): Promise<void> => {
    this.stopTimer();
    const operation = (this.operation += 1);
    const signal = (this.signal = new CancelSignal());
    this.title = title.trim();
    this.clearOwnJob();
    this.retryJob = null;
    this.show({ ...IDLE, phase: "uploading" });
    const progress: UploadProgress = { stored: null };
    let jobCreated = false;
    try {
      const uploaded = await uploadForGeneration(audio, signal, progress);
      if (operation !== this.operation) {
        progress.stored = null;
        await removeAudio(uploaded.path);
        return;
      }
      const created = await generationJobsApi.createAudio({
        groupId: null,
        audioUrl: uploaded.signedUrl,
        storageType: uploaded.storageType,
        audioPath: uploaded.path,
        audioName: audioName(this.title, uploaded.extension),
        audioType: uploaded.contentType,
      });
      jobCreated = !created.existing;
      if (operation !== this.operation) {
        if (created.existing) {
          progress.stored = null;
          await removeAudio(uploaded.path);
        } else {
          await generationJobsApi.cancel(created.job.id).catch(() => undefined);
        }
        return;
      }
      if (created.existing) {
        progress.stored = null;
        void removeAudio(uploaded.path);
        this.show({ adopted: true, notice: TEXTS.alreadyRunning });
      } else {
        this.setOwnJob(created.job.id, recordingId, uploaded.userId);
      }
      this.follow(created.job, operation);
    } catch (error) {
      if (progress.stored && !jobCreated) void removeAudio(progress.stored);
      if (error instanceof CancelledError || !this.isCurrent(operation)) return;
      this.show({ phase: "error", error: errorMessage(error, TEXTS.startFailed) });
    }
  };

  /** Stops the current generation; the service is told when the job is this client's own and active. */
  cancel = (): void => {
    this.stopTimer();
    this.operation += 1;
    this.signal.raise();
    const { job } = this.get();
    const noted = job && isActiveJob(job) && job.id === this.ownJobId ? job.id : null;
    this.clearOwnJob();
    this.retryJob = null;
    this.show(IDLE);
    if (noted) void generationJobsApi.cancel(noted).catch(() => undefined);
  };

  /** Forgets the current generation without telling the service; an upload under way is removed once done. */
  reset = (): void => {
    this.stopTimer();
    this.operation += 1;
    this.clearOwnJob();
    this.retryJob = null;
    this.show(IDLE);
  };

  /** Saves the minutes of the finished job whose saving failed; does nothing otherwise. */
  retrySave = (): void => {
    const job = this.retryJob;
    if (job) void this.finish(job, this.operation);
  };

  private isCurrent(operation: number): boolean {
    return this.attached && operation === this.operation;
  }

  private show(patch: Partial<GenerationState>): void {
    if (this.attached) this.set({ ...this.get(), ...patch });
  }

  private stopTimer(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  private setOwnJob(id: string, recordingId: string | null, userId: string): void {
    this.ownJobId = id;
    this.ownRecordingId = recordingId;
    writeItem(OWN_JOB_KEY, id);
    writeItem(OWN_JOB_RECORDING_KEY, JSON.stringify({ job: id, recording: recordingId, user: userId }));
  }

  /**
   * Forgets the own job. Given the job that just ended, the stored key is removed only while it
   * still names that job, so a save finishing late never drops a newer generation's key.
   */
  private clearOwnJob(endedJobId?: string): void {
    if (endedJobId === undefined) {
      this.ownJobId = null;
      this.ownRecordingId = null;
      removeItem(OWN_JOB_KEY);
      removeItem(OWN_JOB_RECORDING_KEY);
      return;
    }
    if (this.ownJobId === endedJobId) {
      this.ownJobId = null;
      this.ownRecordingId = null;
    }
    if (readItem(OWN_JOB_KEY) === endedJobId) {
      removeItem(OWN_JOB_KEY);
      removeItem(OWN_JOB_RECORDING_KEY);
    }
  }

  private schedulePoll(jobId: string, operation: number): void {
    this.stopTimer();
    this.timer = setTimeout(() => {
      this.timer = null;
      void this.poll(jobId, operation);
    }, this.pollDelayMs);
  }

  private follow(job: GenerationJob, operation: number): void {
    this.failedPolls = 0;
    if (!this.apply(job, operation)) this.schedulePoll(job.id, operation);
  }

  private async poll(jobId: string, operation: number): Promise<void> {
    if (!this.isCurrent(operation)) return;
    let job: GenerationJob;
    try {
      job = await generationJobsApi.get(jobId);
    } catch (error) {
      if (!this.isCurrent(operation)) return;
      this.failedPolls += 1;
      if (this.failedPolls >= POLL_FAILURE_LIMIT) {
        // The job may well go on: the own job stays remembered for the next instance.
        this.show({ phase: "error", error: errorMessage(error, TEXTS.lostContact) });
        return;
      }
      this.schedulePoll(jobId, operation);
      return;
    }
    if (!this.isCurrent(operation)) return;
    this.failedPolls = 0;
    if (!this.apply(job, operation)) this.schedulePoll(jobId, operation);
  }

  /** Shows a job's record; true when the job has ended. */
  private apply(job: GenerationJob, operation: number): boolean {
    this.show({ job });
    if (isActiveJob(job)) {
      this.show({ phase: shownPhase(job) });
      return false;
    }
    if (job.status === "completed") {
      void this.finish(job, operation);
      return true;
    }
    if (job.status === "failed" && nonBlank(job.resultMarkdown)) {
      this.show({ notice: nonBlank(job.errorMessage) ? job.errorMessage.trim() : TEXTS.transcriptOnly });
      void this.finish(job, operation);
      return true;
    }
    this.clearOwnJob(job.id);
    const fallback = job.status === "cancelled" ? TEXTS.cancelled : TEXTS.failed;
    this.show({ phase: "error", error: nonBlank(job.errorMessage) ? job.errorMessage.trim() : fallback });
    return true;
  }

  /** Saves a finished job's result as minutes (only this client's own job). */
  private async finish(job: GenerationJob, operation: number): Promise<void> {
    if (job.id !== this.ownJobId) {
      this.show({ phase: "completed", notice: TEXTS.otherFinished });
      this.onSaved(null, null);
      return;
    }
    const recordingId = this.ownRecordingId;
    const content = (job.resultMarkdown ?? "").trim();
    if (content === "") {
      this.clearOwnJob(job.id);
      this.show({ phase: "error", error: TEXTS.empty });
      return;
    }
    this.retryJob = null;
    this.show({ phase: "saving", canRetrySave: false, error: null });
    const body: NewActa = {
      groupId: null,
      title: deriveTitle(content, this.title),
      content,
      ...(nonBlank(job.modelUsed) ? { modelUsed: job.modelUsed } : {}),
      generationJobId: job.id,
    };
    let saved: { id?: unknown };
    try {
      saved = await actasApi.create(body);
    } catch (error) {
      if (!this.isCurrent(operation)) return;
      this.retryJob = job;
      this.show({ phase: "error", error: errorMessage(error, TEXTS.saveFailed), canRetrySave: true });
      return;
    }
    this.clearOwnJob(job.id);
    this.onSaved(typeof saved?.id === "string" && saved.id !== "" ? saved.id : null, recordingId);
    if (this.isCurrent(operation)) this.show({ phase: "completed" });
  }

  /**
   * Start-up with an own job left in storage. The key goes only when the web API says that the
   * job does not exist; when it cannot be asked (no network at launch), the link is kept and the
   * question asked again, so a finished job's minutes are not lost to a passing failure.
   */
  private async resumeOwn(id: string, operation: number, failures: number): Promise<void> {
    let job: GenerationJob;
    try {
      job = await generationJobsApi.get(id);
    } catch (error) {
      if (!this.isCurrent(operation)) return;
      if (isUnknownJob(error)) {
        this.clearOwnJob(id);
        await this.takeUpRunning(operation);
        return;
      }
      if (failures + 1 >= POLL_FAILURE_LIMIT) return; // kept for the next instance
      this.stopTimer();
      this.timer = setTimeout(() => {
        this.timer = null;
        if (this.isCurrent(operation)) void this.resumeOwn(id, operation, failures + 1);
      }, this.pollDelayMs);
      return;
    }
    if (!this.isCurrent(operation)) return;
    this.show({ adopted: false });
    this.follow(job, operation);
  }

  /** Start-up: follows a job of the user's that is already running (not started here). */
  private async takeUpRunning(operation: number): Promise<void> {
    try {
      const { job } = await generationJobsApi.getActive();
      if (!this.isCurrent(operation)) return;
      if (job && isActiveJob(job)) {
        this.show({ adopted: true });
        this.follow(job, operation);
      }
    } catch {
      /* nothing running that we can see */
    }
  }
}
