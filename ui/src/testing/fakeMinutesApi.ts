// The web API's generation jobs and minutes in tests, on the fake network, answering for the
// user whose bearer token the hosted backend's fake issued. Jobs only move when a test moves
// them (`update`); a job is made from an object the fake storage holds and signed.
import type { FakeAuth } from "./fakeAuth";
import { json, type FakeNetwork, type SentRequest } from "./fakeNetwork";
import type { FakeStorage } from "./fakeStorage";
import { API_URL } from "./fakeWebApi";

export interface FakeJob {
  id: string;
  userId: string;
  status: string;
  phase: string | null;
  kind: string;
  outputMode: string;
  audioPath: string;
  audioName: string;
  resultMarkdown: string | null;
  errorMessage: string | null;
  modelUsed: string | null;
}

export interface FakeActa {
  id: string;
  userId: string;
  title: string;
  content: string;
  source: string;
  modelUsed: string | null;
  generationJobId: string | null;
  createdAt: string;
}

export interface FakeMinutesApi {
  jobs: Map<string, FakeJob>;
  actas: FakeActa[];
  /** A job of the user's, as if started elsewhere. */
  addJob(userId: string, fields?: Partial<FakeJob>): FakeJob;
  /** Moves a job on. */
  update(id: string, fields: Partial<FakeJob>): FakeJob;
  routes: { create: string; active: string; job: string; actas: string };
}

const notFound = (text: string) => json({ error: text, code: "not_found" }, 404);
const active = (job: FakeJob) => job.status === "queued" || job.status === "processing";
const view = ({ userId: _userId, ...job }: FakeJob) => job;

export function installFakeMinutesApi(network: FakeNetwork, auth: FakeAuth, storage: FakeStorage): FakeMinutesApi {
  const jobs = new Map<string, FakeJob>();
  const actas: FakeActa[] = [];
  let sequence = 0;
  const userOf = (request: SentRequest) => auth.userOfToken((request.headers.get("authorization") ?? "").replace(/^Bearer /, "") || null);
  const unauthorized = () => json({ error: "No autenticado", code: "unauthorized" }, 401);
  const activeOf = (userId: string) => [...jobs.values()].find((job) => job.userId === userId && active(job)) ?? null;

  const api: FakeMinutesApi = {
    jobs,
    actas,
    addJob(userId, fields = {}) {
      const job: FakeJob = {
        id: `job-${(sequence += 1)}`,
        userId,
        status: "queued",
        phase: null,
        kind: "audio",
        outputMode: "acta",
        audioPath: "",
        audioName: "Grabación de escritorio.mp3",
        resultMarkdown: null,
        errorMessage: null,
        modelUsed: null,
        ...fields,
      };
      jobs.set(job.id, job);
      return job;
    },
    update(id, fields) {
      const job = jobs.get(id);
      if (!job) throw new Error(`no job ${id}`);
      Object.assign(job, fields);
      return job;
    },
    routes: {
      create: `${API_URL}/api/generation-jobs/audio`,
      active: `${API_URL}/api/generation-jobs/active`,
      job: `${API_URL}/api/generation-jobs/*`,
      actas: `${API_URL}/api/actas`,
    },
  };

  network.on("POST", api.routes.create, (request) => {
    const user = userOf(request);
    if (!user) return unauthorized();
    const body = (request.json() ?? {}) as Record<string, unknown>;
    const object = storage.objectOfLink(String(body.audioUrl ?? ""));
    if (!object || object.owner !== user.id || object.name !== body.audioPath) return notFound("No encontramos el audio subido.");
    const running = activeOf(user.id);
    if (running) return json({ job: view(running), existing: true });
    const job = api.addJob(user.id, { audioPath: String(body.audioPath), audioName: String(body.audioName) });
    return json({ job: view(job), existing: false }, 201);
  });

  network.on("GET", api.routes.active, (request) => {
    const user = userOf(request);
    if (!user) return unauthorized();
    const job = activeOf(user.id);
    return json({ job: job ? view(job) : null });
  });

  const ownedJob = (request: SentRequest) => {
    const id = decodeURIComponent(request.url.pathname.split("/")[3] ?? "");
    const job = jobs.get(id);
    return job && job.userId === userOf(request)?.id ? job : null;
  };
  network.on("GET", api.routes.job, (request) => {
    if (!userOf(request)) return unauthorized();
    const job = ownedJob(request);
    return job ? json(view(job)) : notFound("No encontramos esa generación.");
  });
  network.on("POST", api.routes.job, (request) => {
    if (!userOf(request)) return unauthorized();
    const job = ownedJob(request);
    if (!job || !request.url.pathname.endsWith("/cancel")) return notFound("No encontramos esa generación.");
    if (!active(job)) return json({ error: "Esa generación ya terminó.", code: "already_finished" }, 409);
    Object.assign(job, { status: "cancelled", phase: null, errorMessage: "Generación cancelada." });
    return json({ ok: true, job: view(job) });
  });

  network.on("POST", api.routes.actas, (request) => {
    const user = userOf(request);
    if (!user) return unauthorized();
    const body = (request.json() ?? {}) as Record<string, unknown>;
    const jobId = typeof body.generationJobId === "string" ? body.generationJobId : null;
    const earlier = jobId ? actas.find((acta) => acta.userId === user.id && acta.generationJobId === jobId) : undefined;
    if (earlier) return json(earlier, 200);
    const acta: FakeActa = {
      id: `acta-${(sequence += 1)}`,
      userId: user.id,
      title: String(body.title ?? ""),
      content: String(body.content ?? ""),
      source: "web_audio",
      modelUsed: typeof body.modelUsed === "string" ? body.modelUsed : null,
      generationJobId: jobId,
      createdAt: new Date().toISOString(),
    };
    actas.unshift(acta);
    return json(acta, 201);
  });

  network.on("GET", api.routes.actas, (request) => {
    const user = userOf(request);
    if (!user) return unauthorized();
    return json(actas.filter((acta) => acta.userId === user.id).slice(0, 50));
  });

  return api;
}
