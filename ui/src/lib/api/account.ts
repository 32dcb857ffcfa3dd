import { apiJson } from "./client";

export interface Me {
  plan?: string | null;
}

export const accountApi = {
  /** GET /api/me: the screens read only `plan`. */
  getMe: () => apiJson<Me>("/api/me", { method: "GET" }),
};
