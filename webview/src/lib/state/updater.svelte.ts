// The update flow of the tray panel: one state machine for the background poll (at start and
// every 6 hours) and the manual check the tray menu asks for. The shell's updater does the work;
// this store only decides what the banner shows.
//
// Checks are single-flight: a check that starts while another is "checking" joins it (a manual
// one makes it report like a manual check), so one update is never fetched twice.
import { format } from "@quillmarsh/i18n/format";
import { i18n } from "./i18n.svelte";
import { checkUpdate, invoke, relaunch, type Update } from "../bridge/shell";

export type UpdatePhase = "idle" | "checking" | "uptodate" | "downloading" | "ready" | "error";

export interface UpdateState {
  phase: UpdatePhase;
  /** The version of the update found; kept once set. */
  version: string | null;
}

export const CHECK_INTERVAL_MS = 21_600_000;

const state = $state<UpdateState & { postponed: boolean }>({ phase: "idle", version: null, postponed: false });
let started = false;
let running: Promise<void> | null = null;
let manualRun = false;

/** What components read. `postponed`: "Later" hid a ready update until the next manual check. */
export const updater = {
  get phase(): UpdatePhase {
    return state.phase;
  },
  get version(): string | null {
    return state.version;
  },
  get postponed(): boolean {
    return state.postponed;
  },
};

/** Starts the background poll: a check now and one every CHECK_INTERVAL_MS. Idempotent. */
export function startUpdater(): void {
  if (started) return;
  started = true;
  void runCheck("background");
  setInterval(() => void runCheck("background"), CHECK_INTERVAL_MS);
}

/** One manual check; resolves when it has ended. */
export function checkForUpdates(): Promise<void> {
  return runCheck("manual");
}

export function runCheck(kind: "manual" | "background"): Promise<void> {
  const manual = kind === "manual";
  if (state.phase === "downloading" || state.phase === "ready") {
    // The update stays offered; a manual check brings a postponed one back.
    if (manual) state.postponed = false;
    return Promise.resolve();
  }
  if (running) {
    if (manual) manualRun = true;
    return running;
  }
  manualRun = manual;
  state.phase = "checking";
  running = check().finally(() => {
    running = null;
  });
  return running;
}

async function check(): Promise<void> {
  try {
    const update = await checkUpdate();
    if (!update) {
      state.phase = manualRun ? "uptodate" : "idle";
      return;
    }
    state.version = update.version;
    state.phase = "downloading";
    await update.downloadAndInstall();
    state.phase = "ready";
    if (!manualRun) void notifyUpdateReady(update);
  } catch (e) {
    console.warn("updater: check failed", e);
    state.phase = manualRun ? "error" : "idle";
  }
}

/** Asks the shell to restart the agent; rejects when the request fails. */
export async function restartNow(): Promise<void> {
  await relaunch();
}

/** "uptodate" and "error" return to "idle"; nothing in any other phase. */
export function dismissUpdate(): void {
  if (state.phase === "uptodate" || state.phase === "error") state.phase = "idle";
}

/** "Later" on a ready update: hidden for now, still parked in "ready". */
export function postponeUpdate(): void {
  if (state.phase === "ready") state.postponed = true;
}

export async function notifyUpdateReady(update: Pick<Update, "version">): Promise<void> {
  const texts = i18n.dict.desktop;
  try {
    await invoke("notify_update_ready", {
      title: texts.updateNotifyTitle,
      body: format(texts.updateNotifyBody, { version: update.version }),
    });
  } catch (e) {
    console.warn("updater: notify failed", e);
  }
}
