// The minutes history holder owned by the window frame: the listed minutes, a loading flag and
// an error text. Enabled while a session exists; emptied when there is none.
//
// Refreshes are not serialised (the screen's button and a saved generation can overlap), so the
// newest refresh wins: an answer is applied only when no later refresh has been applied already,
// and the list is loading until the last refresh under way has ended. An answer that arrives
// after the session ended is dropped.
import { errorMessage } from "../../lib/api";
import { Store } from "../../lib/store";
import { actasApi, type Acta } from "./api";

export interface HistoryState {
  actas: Acta[];
  loading: boolean;
  error: string | null;
}

export type ActasLoader = () => Promise<Acta[]>;

export const LOAD_FAILED_TEXT = "No pudimos cargar tus actas.";

const EMPTY: HistoryState = { actas: [], loading: false, error: null };

export class MinutesHistory extends Store<HistoryState> {
  private enabled = false;
  /** Changes with every sign-in and sign-out; answers of an earlier session are dropped. */
  private session = 0;
  private issued = 0;
  private applied = 0;
  private underWay = 0;

  constructor(private readonly load: ActasLoader = actasApi.list) {
    super(EMPTY);
  }

  /** Follows the session: a session begins → load; no session → empty list. */
  setEnabled(enabled: boolean): void {
    if (enabled === this.enabled) return;
    this.enabled = enabled;
    this.session += 1;
    this.underWay = 0;
    if (!enabled) {
      this.set(EMPTY);
      return;
    }
    void this.refresh();
  }

  refresh = async (): Promise<void> => {
    if (!this.enabled) return;
    const session = this.session;
    const order = (this.issued += 1);
    this.underWay += 1;
    this.set({ ...this.get(), loading: true });
    try {
      const answer = await this.load();
      if (session !== this.session || order < this.applied) return;
      this.applied = order;
      this.set({ ...this.get(), actas: Array.isArray(answer) ? answer : [], error: null });
    } catch (error) {
      if (session !== this.session || order < this.applied) return;
      // The list already loaded stays; the error is shown above it.
      this.set({ ...this.get(), error: errorMessage(error, LOAD_FAILED_TEXT) });
    } finally {
      if (session === this.session) {
        this.underWay -= 1;
        if (this.underWay === 0) this.set({ ...this.get(), loading: false });
      }
    }
  };
}
