// The web API's generation jobs and the saving of minutes, through the request frame (bearer
// token, time limit, ApiClientError on a non-2xx answer).
import { apiJson, apiRequest, jsonRequest } from "../../lib/api";

/** A generation job as the web API reports it (members read here; others are ignored). */
export interface GenerationJob {
  id: string;
  status: string;
  phase?: string | null;
  kind?: string | null;
  outputMode?: string | null;
  resultMarkdown?: string | null;
  errorMessage?: string | null;
  modelUsed?: string | null;
}

export interface NewAudioJob {
  groupId: null;
  audioUrl: string;
  storageType: "supabase";
  audioPath: string;
  audioName: string;
  audioType: string;
}

export interface NewActa {
  groupId: null;
  title: string;
  content: string;
  modelUsed?: string;
  generationJobId: string;
}

const jobPath = (id: string) => `/api/generation-jobs/${encodeURIComponent(id)}`;

export const generationJobsApi = {
  getActive: () => apiJson<{ job: GenerationJob | null }>("/api/generation-jobs/active"),
  createAudio: (body: NewAudioJob) =>
    apiJson<{ job: GenerationJob; existing: boolean }>("/api/generation-jobs/audio", jsonRequest("POST", body)),
  get: (id: string) => apiJson<GenerationJob>(jobPath(id)),
  cancel: async (id: string): Promise<void> => {
    await apiRequest(`${jobPath(id)}/cancel`, { method: "POST" });
  },
};

export const actasApi = {
  create: (body: NewActa) => apiJson<{ id: string }>("/api/actas", jsonRequest("POST", body)),
};
