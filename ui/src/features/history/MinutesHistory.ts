// The minutes history holder owned by the window frame: the listed minutes, a loading flag and
// an error text. Enabled while a session exists; emptied when there is none.
import { Store } from "../../lib/store";

export interface Acta {
  id: string;
  title: string;
  createdAt: string;
  source?: string | null;
}

export interface HistoryState {
  actas: Acta[];
  loading: boolean;
  error: string | null;
}

export type ActasLoader = () => Promise<Acta[]>;

const EMPTY: HistoryState = { actas: [], loading: false, error: null };

export class MinutesHistory extends Store<HistoryState> {
  private enabled = false;
  private generation = 0;

  constructor(private readonly load: ActasLoader | null = null) {
    super(EMPTY);
  }

  /** Follows the session: a session begins → load; no session → empty list. */
  setEnabled(enabled: boolean): void {
    if (enabled === this.enabled) return;
    this.enabled = enabled;
    this.generation += 1;
    if (!enabled) {
      this.set(EMPTY);
      return;
    }
    void this.refresh();
  }

  refresh = async (): Promise<void> => {
    if (!this.enabled || !this.load) return;
    const mine = (this.generation += 1);
    this.set({ ...this.get(), loading: true, error: null });
    try {
      const actas = await this.load();
      if (mine === this.generation) this.set({ actas, loading: false, error: null });
    } catch (error) {
      if (mine === this.generation) {
        this.set({ ...this.get(), loading: false, error: error instanceof Error ? error.message : String(error) });
      }
    }
  };
}
