// The task picker and the task actions, one instance per view. How the two views differ (where
// failures show, how many extras, when the lists load, the busy guard) is the view's policy.
import { untrack } from "svelte";
import { bounded } from "../bridge/bounds";
import type { PageData } from "./data.svelte";
import {
  type SuggestedTask,
  type TaskRef,
  type TaskSearchResponse,
  type TaskSearchResult,
  type TransitionConfigResponse,
} from "../bridge/ipc.generated";
import {
  type StopChoice,
  assignedExtras,
  currentTaskKey,
  hasTransitions,
  pickAction,
  rowKey,
  stopChoiceOf,
} from "../rules/search";
import { errorText, invoke } from "../bridge/shell";

/** The input is left still this long before it is searched. */
export const SEARCH_DELAY_MS = 250;

export type StopTransition = "done" | "revert" | "stop_status" | "none";

export interface PickerOptions {
  /** Called after the current task was stopped, before the snapshot is loaded again. */
  onTaskStopped?: () => void;
}

interface RunOptions {
  failures?: "report" | "console";
  /** Sets and clears what shows the action running. */
  mark?: (running: boolean) => void;
  /** Whether a new action of this kind is turned away. */
  refused?: () => boolean;
}

/** The picker state; create it while the view component initialises (it installs effects). */
export class Picker {
  readonly #data: PageData;
  readonly #options: PickerOptions;

  open = $state(false);
  suggested = $state.raw<SuggestedTask[] | undefined>(undefined);
  assignedTasks = $state.raw<TaskRef[] | undefined>(undefined);
  tasksLoading = $state(false);
  searchQuery = $state("");
  searchResults = $state.raw<TaskSearchResult[] | undefined>(undefined);
  searching = $state(false);
  searchPartial = $state(false);
  #searchSeq = 0;
  /** The hit waiting for the assign choice. */
  pendingAssign = $state.raw<TaskSearchResult | undefined>(undefined);
  /** The row key of the task being selected or imported. */
  switching = $state<string | undefined>(undefined);
  creatingManual = $state(false);
  /** A task action runs. */
  busy = $state(false);
  /**
   * The last task action failed, in a view without an error line: it says so in words of its own
   * until the next action starts or the member dismisses it.
   */
  failed = $state(false);
  readonly current = $derived.by(() => this.#data.boot?.current ?? undefined);
  /** The current task while the service holds it paused (it has a title). */
  readonly paused = $derived.by(() => (this.current?.title && this.current.paused_at ? this.current : undefined));
  /** The current task while its time away waits to be kept or dropped (it has a title). */
  readonly awayReturn = $derived.by(() => (this.current?.title && this.current.away_since ? this.current : undefined));
  readonly currentTaskKey = $derived.by(() => currentTaskKey(this.#data.boot?.current));
  // Set by the controls; closed again whenever the current task changes, so choices opened for
  // one task never act on another.
  stopMenuOpen = $derived.by(() => {
    void this.currentTaskKey;
    return false;
  });
  stopChoice = $derived.by((): StopChoice | undefined => {
    void this.currentTaskKey;
    return undefined;
  });
  /** The assigned list the picker shows: the one fetched at the last opening, else the snapshot's. */
  readonly assigned = $derived.by(() => this.assignedTasks ?? this.#data.boot?.tasks ?? []);
  /** Assigned tasks not among the suggestions, as many as the view shows. */
  readonly extras = $derived.by(() => assignedExtras(this.assigned, this.suggested, this.#data.policy.extrasLimit));
  /** "Loading suggestions…" shows: until they came, or while both lists of this opening load. */
  readonly listsLoading = $derived.by(() =>
    this.#data.policy.listsEachOpening
      ? this.tasksLoading && this.suggested === undefined && this.assignedTasks === undefined
      : this.suggested === undefined,
  );

  constructor(data: PageData, options: PickerOptions = {}) {
    this.#data = data;
    this.#options = options;

    // The search: only a text left still for the delay is searched, and only the newest answer
    // is applied.
    $effect(() => {
      const q = this.searchQuery.trim();
      return untrack(() => {
        this.pendingAssign = undefined;
        if (!q) {
          this.searchResults = undefined;
          this.searching = false;
          this.searchPartial = false;
          this.#searchSeq++;
          return;
        }
        const seq = ++this.#searchSeq;
        this.searching = true;
        const timer = setTimeout(() => void this.#runSearch(q, seq), SEARCH_DELAY_MS);
        return () => clearTimeout(timer);
      });
    });
  }

  #warn(what: string, e: unknown): void {
    console.warn(`${this.#data.tag} ${what} failed:`, e);
  }

  /** A failed task action: the view's error line, or its console and the failure's notice. */
  #report(what: string, e: unknown): void {
    if (this.#data.policy.errorLine) this.#data.err = errorText(e);
    else {
      this.#warn(what, e);
      this.failed = true;
    }
  }

  /**
   * Runs a task action with its mark set (busy unless told), unless it is refused (while busy in
   * a view with the guard, unless told); resolves whether it ran. A failure is reported as the
   * view reports them, over an error line cleared first, or with "console" only logged.
   */
  async #run(what: string, action: () => Promise<void>, how: RunOptions = {}): Promise<boolean> {
    const { failures = "report", mark = (on) => (this.busy = on) } = how;
    const refused = how.refused ?? (() => this.busy && this.#data.policy.busyGuard);
    if (refused()) return false;
    mark(true);
    if (failures === "report") {
      this.#data.err = undefined;
      this.failed = false;
    }
    try {
      await action();
    } catch (e) {
      if (failures === "report") this.#report(what, e);
      else this.#warn(what, e);
    } finally {
      mark(false);
    }
    return true;
  }

  async #runSearch(q: string, seq: number): Promise<void> {
    try {
      const answer = bounded(await invoke("search_tasks", { query: q }));
      if (seq !== this.#searchSeq) return;
      this.searchResults = answer?.tasks ?? [];
      this.searchPartial = answer?.partial === true;
    } catch (e) {
      if (seq !== this.#searchSeq) return;
      this.#warn("search", e);
      this.searchResults = [];
    }
    this.searching = false;
  }

  resetSearch(): void {
    this.searchQuery = "";
    this.searchResults = undefined;
    this.searchPartial = false;
    this.pendingAssign = undefined;
  }

  /** Forgets both lists, so that the next opening shows them loading. */
  #forgetLists(): void {
    this.assignedTasks = undefined;
    this.suggested = undefined;
  }

  async loadSuggested(): Promise<void> {
    try {
      this.suggested = bounded(await invoke("list_suggested_tasks")) ?? [];
    } catch (e) {
      this.#warn("suggested tasks", e);
      this.suggested = [];
    }
  }

  /** Both lists, each allowed to fail alone. */
  async loadTaskPicker(): Promise<void> {
    const data = this.#data;
    this.tasksLoading = true;
    const assignedLoad = invoke("list_assigned_tasks").then(
      (tasks) => {
        const list = bounded(tasks) ?? [];
        this.assignedTasks = list;
        if (data.boot) data.boot = { ...data.boot, tasks: list };
      },
      (e) => {
        this.#warn("assigned tasks", e);
        this.assignedTasks = data.boot?.tasks ?? [];
      },
    );
    await Promise.all([assignedLoad, this.loadSuggested()]);
    this.tasksLoading = false;
  }

  openPicker(): void {
    this.open = true;
    this.resetSearch();
    if (this.#data.policy.listsEachOpening) void this.loadTaskPicker();
    else if (!this.suggested) void this.loadSuggested();
  }

  /** The picker button. */
  toggle(): void {
    if (!this.open) this.openPicker();
    else {
      this.open = false;
      if (this.#data.policy.closingClearsSearch) this.resetSearch();
    }
  }

  onSubmitSearch(): void {
    if (this.creatingManual || this.switching) return;
    const top = this.searchResults?.[0];
    if (top) void this.pickResult(top);
    else if (this.searchQuery.trim()) void this.createManual();
  }

  async pickResult(hit: TaskSearchResult): Promise<void> {
    if (this.switching) return;
    const action = pickAction(hit);
    if (action.kind === "select") await this.selectTask(action.task);
    else if (action.kind === "import") await this.importAndSelect(hit, "track");
    else this.pendingAssign = hit;
  }

  /** Marks the row being selected or imported while its action runs; such actions are never refused here. */
  #switchingTo(key: string): RunOptions {
    return { mark: (on) => (this.switching = on ? key : undefined), refused: () => false };
  }

  async selectTask(task: TaskRef): Promise<void> {
    await this.#run(
      "select task",
      async () => {
        await invoke("select_task", { externalTaskId: task.id });
        this.open = false;
        await this.#data.load();
      },
      this.#switchingTo(task.id),
    );
  }

  /** Imports a hit and selects it; "assign" also assigns it to the member. */
  async importAndSelect(hit: TaskSearchResult, how: "assign" | "track"): Promise<void> {
    await this.#run(
      "import/select",
      async () => {
        await invoke("import_and_select_task", { result: hit, assign: how === "assign" });
        this.open = false;
        this.pendingAssign = undefined;
        if (this.#data.policy.listsEachOpening) this.#forgetLists();
        await this.#data.load();
      },
      this.#switchingTo(rowKey(hit)),
    );
  }

  async createManual(): Promise<void> {
    const title = this.searchQuery.trim();
    if (!title) return;
    await this.#run(
      "create manual task",
      async () => {
        await invoke("create_and_select_manual_task", { title });
        this.searchQuery = "";
        this.open = false;
        if (this.#data.policy.listsEachOpening) {
          this.#forgetLists();
          await this.#data.load();
        } else {
          await this.#data.load();
          this.suggested = undefined;
        }
      },
      { mark: (on) => (this.creatingManual = on), refused: () => this.creatingManual },
    );
  }

  /** Stops the current task; without a transition the key is left out of the call. */
  async clearTask(transition?: StopTransition): Promise<void> {
    await this.#run("clear task", async () => {
      await invoke("clear_task", transition === undefined ? {} : { stopTransition: transition });
      this.stopMenuOpen = false;
      this.stopChoice = undefined;
      this.#options.onTaskStopped?.();
      await this.#data.load();
    });
  }

  completeTask(): Promise<void> {
    this.stopMenuOpen = false;
    return this.clearTask("done");
  }

  /** Stops the current task, after asking how where its provider has transitions. */
  async pauseTask(): Promise<void> {
    let choice: StopChoice | undefined;
    const ran = await this.#run("transition config fetch", async () => {
      this.stopMenuOpen = false;
      const task = this.current;
      if (!task || !hasTransitions(task.provider)) return;
      try {
        choice = stopChoiceOf(await invoke("fetch_transition_config"), task);
      } catch (e) {
        // Without the settings the task stops plainly; only a view without an error line logs it.
        if (!this.#data.policy.errorLine) this.#warn("transition config fetch", e);
      }
    });
    if (!ran) return;
    if (choice) this.stopChoice = choice;
    else await this.clearTask();
  }

  cancelStopChoice(): void {
    this.stopChoice = undefined;
  }

  /** The paused banner: resume the task, or discard it. */
  async resumePaused(answer: "resume" | "discard"): Promise<void> {
    await this.#run("resume paused", async () => {
      if (answer === "resume") await invoke("unpause_task");
      else await invoke("clear_task");
      await this.#data.load();
    });
  }

  /** The away-return prompt: keep or drop the time spent away. Its failures only reach the console. */
  async resumeAway(time: "keep" | "drop"): Promise<void> {
    await this.#run(
      "resume away",
      async () => {
        await invoke("resume_task", { keep: time === "keep" });
        await this.#data.load();
      },
      { failures: "console" },
    );
  }

  async openTaskUrl(url: string | null | undefined): Promise<void> {
    if (!url) return;
    await invoke("open_url", { url }).catch((e) => this.#warn("open task url", e));
  }
}
