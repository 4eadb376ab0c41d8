// The stand-up overlay's state. It lives as long as the tray page, so closing the overlay keeps
// what was typed until the next opening fetches again.
import { type StandupGetResponse, errorText } from "../../lib/records";
import { invoke } from "../../lib/shell";

export type Standup = ReturnType<typeof createStandup>;

export function createStandup() {
  let open = $state(false);
  let loading = $state(false);
  let busy = $state(false);
  let saved = $state(false);
  let err = $state<string | undefined>(undefined);
  let yesterday = $state("");
  let today = $state("");
  let blockers = $state("");
  let suggestion = $state("");

  async function openStandup(): Promise<void> {
    open = true;
    err = undefined;
    saved = false;
    loading = true;
    try {
      const answer = await invoke<StandupGetResponse>("fetch_standup");
      suggestion = answer?.suggestion ?? "";
      if (answer?.saved) {
        yesterday = answer.saved.yesterday;
        today = answer.saved.today;
        blockers = answer.saved.blockers;
      } else {
        yesterday = suggestion;
        today = "";
        blockers = "";
      }
    } catch (e) {
      err = errorText(e);
    } finally {
      loading = false;
    }
  }

  async function saveStandupNow(): Promise<void> {
    if (busy) return;
    busy = true;
    err = undefined;
    saved = false;
    try {
      await invoke("save_standup", { yesterday, today, blockers });
      saved = true;
    } catch (e) {
      err = errorText(e);
    } finally {
      busy = false;
    }
  }

  return {
    get open() {
      return open;
    },
    get loading() {
      return loading;
    },
    get busy() {
      return busy;
    },
    get saved() {
      return saved;
    },
    get err() {
      return err;
    },
    get suggestion() {
      return suggestion;
    },
    get yesterday() {
      return yesterday;
    },
    set yesterday(v: string) {
      yesterday = v;
    },
    get today() {
      return today;
    },
    set today(v: string) {
      today = v;
    },
    get blockers() {
      return blockers;
    },
    set blockers(v: string) {
      blockers = v;
    },
    /** Any edit makes the last save stale. */
    edited(): void {
      saved = false;
    },
    suggest(): void {
      yesterday = suggestion;
      saved = false;
    },
    close(): void {
      open = false;
    },
    openStandup,
    saveStandupNow,
  };
}
