// The pipeline on the real request frame and backend client; the hosted backend's storage and
// the web API answer from their fakes at the network's edge, and time is the fake clock's.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { exchangeCode, loadStorageClient, signOut, startOAuthSignIn } from "../../lib/backend";
import { OAUTH_REDIRECT } from "../../lib/session/deepLinks";
import { deferred, installEdges, json, resetEdges, signInAs, storageError, type Edges, type FakeUser } from "../../testing";
import { GenerationPipeline } from "./GenerationPipeline";
import { OWN_JOB_KEY, OWN_JOB_RECORDING_KEY, TEXTS, UPLOAD_LIMIT_BYTES } from "./rules";

let edges: Edges;
let user: FakeUser;
let saved: Array<string | null>;
/** The recording each saved minutes came from, as `onSaved` reported it. */
let savedFrom: Array<string | null>;
let pipeline: GenerationPipeline | null;

const settle = () => vi.advanceTimersByTimeAsync(0);
const seconds = (count: number) => vi.advanceTimersByTimeAsync(count * 1000);
const audio = (size = 4096, type = "audio/mpeg") => new Blob([new Uint8Array(size)], { type });
const ownKey = () => window.localStorage.getItem(OWN_JOB_KEY);
const state = () => pipeline!.get();
const routes = () => ({ ...edges.minutes.routes, ...edges.storage.routes });
const sent = (method: string, address: string) => edges.network.requests.filter((request) => request.method === method && request.url.href.startsWith(address.replace(/\*$/, "")));
const networkDown = () => {
  throw new TypeError("Failed to fetch");
};

function open(): GenerationPipeline {
  pipeline = new GenerationPipeline({
    onSaved: (id, recording) => {
      saved.push(id);
      savedFrom.push(recording);
    },
  });
  pipeline.start();
  return pipeline;
}

/** Generates and waits until the job is created: the own job, queued. */
async function generated(title = "Comité") {
  void open().generate(audio(), title);
  await settle();
  const job = [...edges.minutes.jobs.values()].at(-1)!;
  expect(state().phase).toBe("queued");
  return job;
}

beforeEach(async () => {
  edges = installEdges();
  user = await signInAs(edges, "ada@example.test");
  saved = [];
  savedFrom = [];
  pipeline = null;
  // The storage client is loaded on first use: loaded here, on the real clock.
  await loadStorageClient();
  vi.useFakeTimers();
});

afterEach(async () => {
  pipeline?.detach();
  vi.useRealTimers();
  await resetEdges();
  vi.unstubAllGlobals();
});

describe("main road", () => {
  it("uploads, creates the job, follows its phases every 2 s and saves the minutes once", async () => {
    const job = await generated("  Comité  ");
    const object = [...edges.storage.objects.values()][0];
    expect(object).toMatchObject({ bucket: "audio-uploads", size: 4096, type: "audio/mpeg", owner: user.id });
    expect(object.name).toMatch(new RegExp(`^audio-temp/${user.id}/\\d+-[0-9a-f-]{36}\\.mp3$`));
    const created = sent("POST", routes().create)[0].json() as Record<string, unknown>;
    expect(Object.keys(created)).toEqual(["groupId", "audioUrl", "storageType", "audioPath", "audioName", "audioType"]);
    expect(created).toMatchObject({ groupId: null, storageType: "supabase", audioPath: object.name, audioName: "Comité.mp3", audioType: "audio/mpeg" });
    expect(edges.storage.objectOfLink(String(created.audioUrl))).toBe(object);
    expect(ownKey()).toBe(job.id);

    const polls = () => sent("GET", routes().job).length;
    const steps: Array<[Partial<typeof job>, string]> = [
      [{ status: "processing", phase: "transcripcion" }, "transcribing"],
      [{ status: "processing", phase: "redaccion" }, "processing"],
      [{ status: "queued", phase: "redaccion-reintento" }, "processing"],
    ];
    for (const [fields, phase] of steps) {
      edges.minutes.update(job.id, fields);
      const before = polls();
      await vi.advanceTimersByTimeAsync(1999);
      expect(polls()).toBe(before);
      await vi.advanceTimersByTimeAsync(1);
      expect(polls()).toBe(before + 1);
      expect(state().phase).toBe(phase);
    }

    edges.minutes.update(job.id, { status: "completed", phase: null, resultMarkdown: "\n Intro\n# Acta del comité \n\nAcuerdos.\n", modelUsed: "modelo-x" });
    await seconds(2);
    expect(state().phase).toBe("completed");
    const body = sent("POST", routes().actas)[0].json();
    expect(body).toEqual({ groupId: null, title: "Acta del comité", content: "Intro\n# Acta del comité \n\nAcuerdos.", modelUsed: "modelo-x", generationJobId: job.id });
    expect(Object.keys(body as object)).toEqual(["groupId", "title", "content", "modelUsed", "generationJobId"]);
    expect(saved).toEqual([edges.minutes.actas[0].id]);
    expect(ownKey()).toBeNull();
    const total = polls();
    await seconds(20);
    expect(polls()).toBe(total);
    expect(edges.minutes.actas).toHaveLength(1);
  });

  it("follows the job already running instead of a new one: the upload goes, nothing is saved", async () => {
    const running = edges.minutes.addJob(user.id, { status: "processing", phase: "transcripcion" });
    void open().generate(audio(), "Comité");
    await settle();
    expect(state()).toMatchObject({ phase: "transcribing", adopted: true, notice: TEXTS.alreadyRunning });
    expect(edges.storage.objects.size).toBe(0);
    expect(edges.storage.removed).toHaveLength(1);
    expect(ownKey()).toBeNull();

    edges.minutes.update(running.id, { status: "completed", resultMarkdown: "# Otra reunión" });
    await seconds(2);
    expect(state()).toMatchObject({ phase: "completed", notice: TEXTS.otherFinished });
    expect(saved).toEqual([null]);
    expect(sent("POST", routes().actas)).toHaveLength(0);
  });

  it.each([
    ["failed with a transcript and a message", { status: "failed", errorMessage: " El modelo no respondió ", resultMarkdown: "Hola a todos.\nSeguimos." }, { phase: "completed", notice: "El modelo no respondió", title: "Hola a todos." }],
    ["failed with a transcript only", { status: "failed", errorMessage: null, resultMarkdown: "Hola a todos." }, { phase: "completed", notice: TEXTS.transcriptOnly, title: "Hola a todos." }],
    ["failed with a message", { status: "failed", errorMessage: "Audio sin voz", resultMarkdown: "  " }, { phase: "error", error: "Audio sin voz" }],
    ["failed without a message", { status: "failed", errorMessage: " ", resultMarkdown: null }, { phase: "error", error: TEXTS.failed }],
    ["cancelled", { status: "cancelled", errorMessage: null }, { phase: "error", error: TEXTS.cancelled }],
    ["in an unknown status", { status: "expired" }, { phase: "error", error: TEXTS.failed }],
    ["completed empty", { status: "completed", resultMarkdown: " \n " }, { phase: "error", error: TEXTS.empty }],
  ])("a job that ended %s", async (_case, fields, expected) => {
    const job = await generated("Comité");
    edges.minutes.update(job.id, fields);
    await seconds(2);
    expect(state().phase).toBe(expected.phase);
    if ("error" in expected) {
      expect(state().error).toBe(expected.error);
      expect(saved).toEqual([]);
    } else {
      expect(state().notice).toBe(expected.notice);
      expect((sent("POST", routes().actas)[0].json() as { title: string }).title).toBe(expected.title);
      expect(saved).toHaveLength(1);
    }
    expect(ownKey()).toBeNull();
  });
});

describe("starting", () => {
  it("uploads audio of exactly 50 MB and refuses one byte more before any request", async () => {
    open();
    await settle();
    const before = edges.network.requests.length;
    await pipeline!.generate(audio(UPLOAD_LIMIT_BYTES + 1), "");
    expect(state()).toMatchObject({ phase: "error", error: TEXTS.tooLarge });
    expect(edges.network.requests.length).toBe(before);

    void pipeline!.generate(audio(UPLOAD_LIMIT_BYTES), "");
    await settle();
    expect([...edges.storage.objects.values()][0].size).toBe(UPLOAD_LIMIT_BYTES);
    expect(state().phase).toBe("queued");
    expect((sent("POST", routes().create)[0].json() as { audioName: string }).audioName).toBe("Grabación de escritorio.mp3");
  });

  it.each([
    ["storage refuses the upload", (e: Edges) => e.network.answerNext("POST", e.storage.routes.upload, storageError(400, "Payload too large", "The object exceeded the maximum allowed size")), "Error subiendo el audio: The object exceeded the maximum allowed size", 0],
    ["no signed link", (e: Edges) => e.network.answerNext("POST", e.storage.routes.sign, storageError(500, "internal", "boom")), TEXTS.noSignedLink, 1],
    ["job creation refused", (e: Edges) => e.network.answerNext("POST", e.minutes.routes.create, json({ error: "Tu plan no tiene horas disponibles." }, 402)), "Tu plan no tiene horas disponibles.", 1],
    ["job creation unreachable", (e: Edges) => e.network.answerNext("POST", e.minutes.routes.create, networkDown), "Failed to fetch", 1],
  ])("%s: the failure is shown and no object is left behind", async (_case, script, error, removed) => {
    script(edges);
    void open().generate(audio(), "Comité");
    await settle();
    expect(state()).toMatchObject({ phase: "error", error });
    expect(edges.storage.objects.size).toBe(0);
    expect(edges.storage.removed).toHaveLength(removed);
    expect(edges.minutes.jobs.size).toBe(0);
    expect(ownKey()).toBeNull();
  });

  it("says 'No autenticado' without a signed-in user", async () => {
    await signOut();
    void open().generate(audio(), "Comité");
    await settle();
    expect(state()).toMatchObject({ phase: "error", error: TEXTS.notSignedIn });
    expect(sent("POST", routes().upload)).toHaveLength(0);
  });
});

describe("polling", () => {
  it("bears 14 failed polls, counts again after an answer and gives up at 15 in a row keeping the own job", async () => {
    const job = await generated();
    const fail = (count: number, answer: () => Response) => {
      for (let i = 0; i < count; i += 1) edges.network.answerNext("GET", routes().job, answer);
    };
    fail(14, networkDown);
    await seconds(2 * 14);
    expect(state()).toMatchObject({ phase: "queued", error: null });
    edges.minutes.update(job.id, { status: "processing", phase: "transcripcion" });
    await seconds(2);
    expect(state().phase).toBe("transcribing");

    fail(14, networkDown);
    fail(1, () => json({}, 503));
    await seconds(2 * 14);
    expect(state().phase).toBe("transcribing");
    await seconds(2);
    expect(state()).toMatchObject({ phase: "error", error: "La solicitud falló con estado 503" });
    expect(ownKey()).toBe(job.id);
    const polls = sent("GET", routes().job).length;
    await seconds(30);
    expect(sent("GET", routes().job)).toHaveLength(polls);
  });
});

describe("cancel and reset", () => {
  it("cancel during the upload: no error, the object is removed, no job is made", async () => {
    const release = edges.network.hold("POST", edges.storage.routes.upload);
    void open().generate(audio(), "Comité");
    await settle();
    pipeline!.cancel();
    expect(state()).toMatchObject({ phase: "idle", error: null });
    release();
    await settle();
    expect(edges.storage.objects.size).toBe(0);
    expect(edges.storage.removed).toHaveLength(1);
    expect(sent("POST", routes().create)).toHaveLength(0);
    expect(state()).toMatchObject({ phase: "idle", error: null });
  });

  it("reset during the upload: the upload completes and its object is then removed", async () => {
    const release = edges.network.hold("POST", edges.storage.routes.upload);
    void open().generate(audio(), "Comité");
    await settle();
    pipeline!.reset();
    release();
    await settle();
    expect(edges.storage.objects.size).toBe(0);
    expect(edges.storage.removed).toHaveLength(1);
    expect(sent("POST", routes().create)).toHaveLength(0);
    expect(state().phase).toBe("idle");
  });

  it("cancel while the job's creation is on its way cancels the new job once it is known", async () => {
    const release = edges.network.hold("POST", edges.minutes.routes.create);
    void open().generate(audio(), "Comité");
    await settle();
    pipeline!.cancel();
    release();
    await settle();
    const job = [...edges.minutes.jobs.values()][0];
    expect(job.status).toBe("cancelled");
    expect(state().phase).toBe("idle");
    expect(ownKey()).toBeNull();
    expect(edges.storage.objects.size).toBe(1); // the job's audio is the service's now
  });

  it("cancel of the own running job tells the service; of an adopted one only lets go", async () => {
    const job = await generated();
    pipeline!.cancel();
    await settle();
    expect(job.status).toBe("cancelled");
    expect(ownKey()).toBeNull();
    const polls = sent("GET", routes().job).length;
    await seconds(10);
    expect(sent("GET", routes().job)).toHaveLength(polls);

    const running = edges.minutes.addJob(user.id, { status: "processing" });
    void pipeline!.generate(audio(), "");
    await settle();
    expect(state().adopted).toBe(true);
    pipeline!.cancel();
    await settle();
    expect(running.status).toBe("processing");
    expect(sent("POST", `${routes().job.slice(0, -1)}${running.id}/cancel`)).toHaveLength(0);
  });
});

describe("saving", () => {
  it("a failed save keeps the job for retrySave, which saves it without generating again", async () => {
    const job = await generated();
    edges.network.answerNext("POST", routes().actas, json({ error: "No pudimos escribir el acta." }, 503));
    edges.minutes.update(job.id, { status: "completed", resultMarkdown: "# Acta" });
    await seconds(2);
    expect(state()).toMatchObject({ phase: "error", error: "No pudimos escribir el acta.", canRetrySave: true });
    expect(ownKey()).toBe(job.id);
    expect(saved).toEqual([]);

    pipeline!.retrySave();
    await settle();
    expect(state()).toMatchObject({ phase: "completed", error: null, canRetrySave: false });
    expect(saved).toEqual([edges.minutes.actas[0].id]);
    expect(ownKey()).toBeNull();
    expect(sent("POST", routes().create)).toHaveLength(1);
  });

  it.each([
    ["succeeds", json({ id: "acta-late" }, 201), ["acta-late"]],
    ["fails", json({ error: "Base ocupada" }, 503), []],
  ])("a save that %s after a reset leaves the screen idle", async (_case, answer, reported) => {
    const job = await generated();
    const held = deferred<Response>();
    edges.network.answerNext("POST", routes().actas, held.promise);
    edges.minutes.update(job.id, { status: "completed", resultMarkdown: "# Acta" });
    await seconds(2);
    expect(state().phase).toBe("saving");
    pipeline!.reset();
    held.resolve(answer);
    await settle();
    expect(state()).toMatchObject({ phase: "idle", error: null, canRetrySave: false });
    expect(saved).toEqual(reported);
  });

  it("leaving the screen stops polling, yet a save under way completes and reports the minutes", async () => {
    const job = await generated();
    const release = edges.network.hold("POST", routes().actas);
    edges.minutes.update(job.id, { status: "completed", resultMarkdown: "# Acta" });
    await seconds(2);
    expect(state().phase).toBe("saving");
    pipeline!.detach();
    release();
    await settle();
    expect(saved).toEqual([edges.minutes.actas[0].id]);
    expect(ownKey()).toBeNull();
    expect(state().phase).toBe("saving"); // nothing shown any more
  });
});

describe("taking a job up at start-up", () => {
  it("saves the minutes of an own job that completed meanwhile and opens in completed", async () => {
    const job = edges.minutes.addJob(user.id, { status: "completed", resultMarkdown: "# Reunión de ventas\n\nTexto", modelUsed: "modelo-x" });
    window.localStorage.setItem(OWN_JOB_KEY, job.id);
    open();
    await settle();
    expect(state()).toMatchObject({ phase: "completed", adopted: false });
    expect(edges.minutes.actas).toHaveLength(1);
    expect(edges.minutes.actas[0]).toMatchObject({ title: "Reunión de ventas", generationJobId: job.id });
    expect(saved).toEqual([edges.minutes.actas[0].id]);
    expect(ownKey()).toBeNull();
  });

  it("hands back the recording the own job was made from when a later instance saves its minutes", async () => {
    void open().generate(audio(), "Comité", "19a-0");
    await settle();
    const job = [...edges.minutes.jobs.values()].at(-1)!;
    expect(JSON.parse(window.localStorage.getItem(OWN_JOB_RECORDING_KEY)!)).toEqual({ job: job.id, recording: "19a-0", user: user.id });
    pipeline!.detach(); // the app quits

    edges.minutes.update(job.id, { status: "processing", phase: "transcripcion" });
    open();
    await settle();
    expect(state()).toMatchObject({ phase: "transcribing", adopted: false });
    edges.minutes.update(job.id, { status: "completed", resultMarkdown: "# Acta" });
    await seconds(2);
    expect(state().phase).toBe("completed");
    expect(saved).toEqual([edges.minutes.actas[0].id]);
    expect(savedFrom).toEqual(["19a-0"]);
    expect([ownKey(), window.localStorage.getItem(OWN_JOB_RECORDING_KEY)]).toEqual([null, null]);
  });

  it("leaves the own job of an account that signed out to that account, which takes it up when back", async () => {
    void open().generate(audio(), "Comité", "19a-0");
    await settle();
    const job = [...edges.minutes.jobs.values()].at(-1)!;
    pipeline!.detach();
    await signOut();

    const other = await signInAs(edges, "bruno@example.test");
    const running = edges.minutes.addJob(other.id, { status: "processing", phase: "transcripcion" });
    edges.minutes.update(job.id, { status: "completed", resultMarkdown: "# Acta de Ada" });
    open();
    await settle();
    expect(state()).toMatchObject({ phase: "transcribing", adopted: true, job: expect.objectContaining({ id: running.id }) });
    expect(sent("GET", routes().job).map((request) => request.url.pathname)).not.toContain(`/api/generation-jobs/${job.id}`);
    expect(ownKey()).toBe(job.id);
    pipeline!.detach();
    await signOut();

    await startOAuthSignIn("google", OAUTH_REDIRECT); // Ada again
    await exchangeCode(edges.auth.issueCode(user));
    open();
    await settle();
    expect(state().phase).toBe("completed");
    expect(edges.minutes.actas.map((acta) => [acta.title, acta.generationJobId])).toEqual([["Acta de Ada", job.id]]);
    expect(savedFrom).toEqual(["19a-0"]);
    expect(ownKey()).toBeNull();
  });

  it.each([
    ["no recording stored with it (an earlier version's key)", null],
    ["a recording stored for another job", JSON.stringify({ job: "job-other", recording: "19a-0" })],
    ["an unreadable entry", "{19a-0"],
  ])("takes up an own job with %s and names no recording", async (_case, link) => {
    const job = edges.minutes.addJob(user.id, { status: "completed", resultMarkdown: "# Acta" });
    window.localStorage.setItem(OWN_JOB_KEY, job.id);
    if (link !== null) window.localStorage.setItem(OWN_JOB_RECORDING_KEY, link);
    open();
    await settle();
    expect(state().phase).toBe("completed");
    expect(saved).toEqual([edges.minutes.actas[0].id]);
    expect(savedFrom).toEqual([null]);
  });

  it("follows an own job still running", async () => {
    const job = edges.minutes.addJob(user.id, { status: "processing", phase: "redaccion" });
    window.localStorage.setItem(OWN_JOB_KEY, job.id);
    open();
    await settle();
    expect(state()).toMatchObject({ phase: "processing", adopted: false });
    pipeline!.cancel();
    await settle();
    expect(job.status).toBe("cancelled");
  });

  it("forgets an id the service no longer knows and then looks for a running job", async () => {
    window.localStorage.setItem(OWN_JOB_KEY, "job-gone");
    const running = edges.minutes.addJob(user.id, { status: "processing", phase: "transcripcion" });
    open();
    await settle();
    expect(ownKey()).toBeNull();
    expect(state()).toMatchObject({ phase: "transcribing", adopted: true, job: expect.objectContaining({ id: running.id }) });
  });

  it("keeps the own job when the service cannot be reached and asks again", async () => {
    const job = edges.minutes.addJob(user.id, { status: "completed", resultMarkdown: "# Acta" });
    window.localStorage.setItem(OWN_JOB_KEY, job.id);
    edges.network.answerNext("GET", routes().job, networkDown);
    edges.network.answerNext("GET", routes().job, () => json({ error: "Servicio en mantenimiento" }, 503));
    open();
    await settle();
    expect(state().phase).toBe("idle");
    expect(ownKey()).toBe(job.id);
    await seconds(2);
    expect(ownKey()).toBe(job.id);
    await seconds(2);
    expect(state().phase).toBe("completed");
    expect(edges.minutes.actas).toHaveLength(1);
    expect(sent("GET", routes().active)).toHaveLength(0);
  });

  it("follows a job running elsewhere when there is no own job, and leaves it alone when it has ended", async () => {
    open();
    await settle();
    expect(state().phase).toBe("idle");
    pipeline!.detach();

    const running = edges.minutes.addJob(user.id, { status: "queued" });
    open();
    await settle();
    expect(state()).toMatchObject({ phase: "queued", adopted: true });
    edges.minutes.update(running.id, { status: "failed", errorMessage: "Sin saldo" });
    await seconds(2);
    expect(state()).toMatchObject({ phase: "error", error: "Sin saldo" });
    expect(saved).toEqual([]);
  });
});
