// The stand-up overlay's state. It lives as long as the tray page, so closing the overlay keeps
// what was typed until the next opening fetches again.
import { bounded } from "../../lib/bridge/bounds";
import type { StandupGetResponse } from "../../lib/bridge/ipc.generated";
import { errorText, invoke } from "../../lib/bridge/shell";

export class Standup {
  open = $state(false);
  loading = $state(false);
  busy = $state(false);
  saved = $state(false);
  err = $state<string | undefined>(undefined);
  yesterday = $state("");
  today = $state("");
  blockers = $state("");
  suggestion = $state("");

  async openStandup(): Promise<void> {
    this.open = true;
    this.err = undefined;
    this.saved = false;
    this.loading = true;
    try {
      const answer = bounded(await invoke("fetch_standup"));
      this.suggestion = answer?.suggestion ?? "";
      if (answer?.saved) {
        this.yesterday = answer.saved.yesterday;
        this.today = answer.saved.today;
        this.blockers = answer.saved.blockers;
      } else {
        this.yesterday = this.suggestion;
        this.today = "";
        this.blockers = "";
      }
    } catch (e) {
      this.err = errorText(e);
    } finally {
      this.loading = false;
    }
  }

  async saveStandupNow(): Promise<void> {
    if (this.busy) return;
    this.busy = true;
    this.err = undefined;
    this.saved = false;
    try {
      await invoke("save_standup", { yesterday: this.yesterday, today: this.today, blockers: this.blockers });
      this.saved = true;
    } catch (e) {
      this.err = errorText(e);
    } finally {
      this.busy = false;
    }
  }

  /** Any edit makes the last save stale. */
  edited(): void {
    this.saved = false;
  }

  suggest(): void {
    this.yesterday = this.suggestion;
    this.saved = false;
  }

  close(): void {
    this.open = false;
  }
}
