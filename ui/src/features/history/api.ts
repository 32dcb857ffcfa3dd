// The signed-in user's latest minutes from the web API, through the request frame.
import { apiJson } from "../../lib/api";

/** One listed set of minutes (members read here; others are ignored). */
export interface Acta {
  id: string;
  title?: string | null;
  source?: string | null;
  modelUsed?: string | null;
  createdAt: string;
}

export const actasApi = {
  /** The latest 50, in the service's order. */
  list: () => apiJson<Acta[]>("/api/actas?limit=50"),
};
