// The task picker and the task actions, one instance per view. The tray reports failures in its
// error line, the widget only on the console; the other differences are noted where they apply.
import { untrack } from "svelte";
import type { PageData } from "./data.svelte";
import {
  type SuggestedTask,
  type TaskRef,
  type TaskSearchResponse,
  type TaskSearchResult,
  type TransitionConfigResponse,
  errorText,
} from "./records";
import {
  type StopChoice,
  assignedExtras,
  currentTaskKey,
  hasTransitions,
  pickAction,
  rowKey,
  stopChoiceOf,
} from "./search";
import { invoke } from "./shell";

/** The input is left still this long before it is searched. */
export const SEARCH_DELAY_MS = 250;

export type StopTransition = "done" | "revert" | "stop_status" | "none";

export type Picker = ReturnType<typeof createPicker>;

/** Creates the picker state; call while the view component initialises (it installs effects). */
export function createPicker(data: PageData) {
  const tray = data.tag === "[tray]";
  const extrasLimit = tray ? 8 : 5;

  let open = $state(false);
  let suggested = $state.raw<SuggestedTask[] | undefined>(undefined);
  let assignedTasks = $state.raw<TaskRef[] | undefined>(undefined);
  let tasksLoading = $state(false);
  let searchQuery = $state("");
  let searchResults = $state.raw<TaskSearchResult[] | undefined>(undefined);
  let searching = $state(false);
  let searchPartial = $state(false);
  let searchSeq = 0;
  let pendingAssign = $state.raw<TaskSearchResult | undefined>(undefined);
  let switching = $state<string | undefined>(undefined);
  let creatingManual = $state(false);
  let busy = $state(false);
  let stopMenuOpen = $state(false);
  let stopChoice = $state.raw<StopChoice | undefined>(undefined);

  const current = $derived(data.boot?.current ?? undefined);
  const currentKey = $derived(currentTaskKey(data.boot?.current));
  const assigned = $derived(tray ? (data.boot?.tasks ?? []) : (assignedTasks ?? data.boot?.tasks ?? []));
  const extras = $derived(assignedExtras(assigned, suggested, extrasLimit));

  const warn = (what: string, e: unknown) => console.warn(`${data.tag} ${what} failed:`, e);

  /** A failed task action: the tray's error line, the widget's console. */
  function report(what: string, e: unknown): void {
    if (tray) data.err = errorText(e);
    else warn(what, e);
  }

  function startAction(): void {
    if (tray) data.err = undefined;
  }

  // The search: only a text left still for the delay is searched, and only the newest answer
  // is applied.
  $effect(() => {
    const q = searchQuery.trim();
    return untrack(() => {
      pendingAssign = undefined;
      if (!q) {
        searchResults = undefined;
        searching = false;
        searchPartial = false;
        searchSeq++;
        return;
      }
      const seq = ++searchSeq;
      searching = true;
      const timer = setTimeout(() => void runSearch(q, seq), SEARCH_DELAY_MS);
      return () => clearTimeout(timer);
    });
  });

  async function runSearch(q: string, seq: number): Promise<void> {
    try {
      const answer = await invoke<TaskSearchResponse>("search_tasks", { query: q });
      if (seq !== searchSeq) return;
      searchResults = answer?.tasks ?? [];
      searchPartial = answer?.partial === true;
    } catch (e) {
      if (seq !== searchSeq) return;
      warn("search", e);
      searchResults = [];
    }
    searching = false;
  }

  // Choices opened for one task never act on another.
  $effect(() => {
    void currentKey;
    untrack(() => {
      stopChoice = undefined;
      stopMenuOpen = false;
    });
  });

  function resetSearch(): void {
    searchQuery = "";
    searchResults = undefined;
    searchPartial = false;
    pendingAssign = undefined;
  }

  async function loadSuggested(): Promise<void> {
    try {
      suggested = (await invoke<SuggestedTask[]>("list_suggested_tasks")) ?? [];
    } catch (e) {
      warn("suggested tasks", e);
      suggested = [];
    }
  }

  /** Widget: both lists at each opening, each allowed to fail alone. */
  async function loadTaskPicker(): Promise<void> {
    tasksLoading = true;
    const assignedLoad = invoke<TaskRef[]>("list_assigned_tasks").then(
      (tasks) => {
        const list = tasks ?? [];
        assignedTasks = list;
        if (data.boot) data.boot = { ...data.boot, tasks: list };
      },
      (e) => {
        warn("assigned tasks", e);
        assignedTasks = data.boot?.tasks ?? [];
      },
    );
    await Promise.all([assignedLoad, loadSuggested()]);
    tasksLoading = false;
  }

  function openPicker(): void {
    open = true;
    resetSearch();
    if (tray) {
      if (!suggested) void loadSuggested();
    } else void loadTaskPicker();
  }

  /**
   * The picker button. Tray: closing keeps the search until the next opening. Widget: every
   * opening and closing clears it.
   */
  function toggle(): void {
    if (!open) openPicker();
    else {
      open = false;
      if (!tray) resetSearch();
    }
  }

  function onSubmitSearch(): void {
    if (creatingManual || switching) return;
    const top = searchResults?.[0];
    if (top) void pickResult(top);
    else if (searchQuery.trim()) void createManual();
  }

  async function pickResult(hit: TaskSearchResult): Promise<void> {
    if (switching) return;
    const action = pickAction(hit);
    if (action.kind === "select") await selectTask(action.task);
    else if (action.kind === "import") await importAndSelect(hit, false);
    else pendingAssign = hit;
  }

  async function selectTask(task: TaskRef): Promise<void> {
    switching = task.id;
    startAction();
    try {
      await invoke("select_task", { externalTaskId: task.id });
      open = false;
      await data.reload();
    } catch (e) {
      report("select task", e);
    } finally {
      switching = undefined;
    }
  }

  async function importAndSelect(hit: TaskSearchResult, assign: boolean): Promise<void> {
    switching = rowKey(hit);
    startAction();
    try {
      await invoke("import_and_select_task", { result: hit, assign });
      open = false;
      pendingAssign = undefined;
      if (!tray) {
        assignedTasks = undefined;
        suggested = undefined;
      }
      await data.reload();
    } catch (e) {
      report("import/select", e);
    } finally {
      switching = undefined;
    }
  }

  async function createManual(): Promise<void> {
    const title = searchQuery.trim();
    if (!title || creatingManual) return;
    creatingManual = true;
    startAction();
    try {
      await invoke("create_and_select_manual_task", { title });
      searchQuery = "";
      open = false;
      if (tray) {
        await data.reload();
        suggested = undefined;
      } else {
        assignedTasks = undefined;
        suggested = undefined;
        await data.reload();
      }
    } catch (e) {
      report("create manual task", e);
    } finally {
      creatingManual = false;
    }
  }

  /** Stops the current task; without a transition the key is left out of the call. */
  async function clearTask(transition?: StopTransition): Promise<void> {
    if (!tray && busy) return;
    busy = true;
    startAction();
    try {
      await invoke("clear_task", transition === undefined ? {} : { stopTransition: transition });
      stopMenuOpen = false;
      stopChoice = undefined;
      if (!tray) open = false;
      await data.reload();
    } catch (e) {
      report("clear task", e);
    } finally {
      busy = false;
    }
  }

  function completeTask(): Promise<void> {
    stopMenuOpen = false;
    return clearTask("done");
  }

  async function pauseTask(): Promise<void> {
    if (!tray && busy) return;
    stopMenuOpen = false;
    const task = current;
    if (task && hasTransitions(task.provider)) {
      busy = true;
      startAction();
      let choice: StopChoice | undefined;
      try {
        choice = stopChoiceOf(await invoke<TransitionConfigResponse>("fetch_transition_config"), task);
      } catch (e) {
        if (!tray) warn("transition config fetch", e);
      }
      busy = false;
      if (choice) {
        stopChoice = choice;
        return;
      }
    }
    await clearTask();
  }

  function cancelStopChoice(): void {
    stopChoice = undefined;
  }

  /** The paused banner: resume the task, or discard it. */
  async function resumePaused(resume: boolean): Promise<void> {
    if (!tray && busy) return;
    busy = true;
    startAction();
    try {
      if (resume) await invoke("unpause_task");
      else await invoke("clear_task");
      await data.reload();
    } catch (e) {
      report("resume paused", e);
    } finally {
      busy = false;
    }
  }

  /** Widget: keep or drop the time spent away. */
  async function resumeAway(keep: boolean): Promise<void> {
    if (busy) return;
    busy = true;
    try {
      await invoke("resume_task", { keep });
      await data.reload();
    } catch (e) {
      warn("resume away", e);
    } finally {
      busy = false;
    }
  }

  async function openTaskUrl(url: string | null | undefined): Promise<void> {
    if (!url) return;
    await invoke("open_url", { url }).catch((e) => warn("open task url", e));
  }

  return {
    get open() {
      return open;
    },
    set open(v: boolean) {
      open = v;
    },
    get suggested() {
      return suggested;
    },
    get assignedTasks() {
      return assignedTasks;
    },
    get tasksLoading() {
      return tasksLoading;
    },
    get searchQuery() {
      return searchQuery;
    },
    set searchQuery(q: string) {
      searchQuery = q;
    },
    get searchResults() {
      return searchResults;
    },
    get searching() {
      return searching;
    },
    get searchPartial() {
      return searchPartial;
    },
    get pendingAssign() {
      return pendingAssign;
    },
    set pendingAssign(hit: TaskSearchResult | undefined) {
      pendingAssign = hit;
    },
    get switching() {
      return switching;
    },
    get creatingManual() {
      return creatingManual;
    },
    get busy() {
      return busy;
    },
    /** The tray's sign-in form and sign-out share this flag with the task actions. */
    set busy(v: boolean) {
      busy = v;
    },
    get stopMenuOpen() {
      return stopMenuOpen;
    },
    set stopMenuOpen(v: boolean) {
      stopMenuOpen = v;
    },
    get stopChoice() {
      return stopChoice;
    },
    get current() {
      return current;
    },
    get currentTaskKey() {
      return currentKey;
    },
    /** The assigned list the picker shows. */
    get assigned() {
      return assigned;
    },
    /** "Loading suggestions…" shows (tray: until they came; widget: while both lists load). */
    get listsLoading() {
      return tray ? suggested === undefined : tasksLoading && suggested === undefined && assignedTasks === undefined;
    },
    /** Assigned tasks not among the suggestions, as many as the view shows. */
    get extras() {
      return extras;
    },
    resetSearch,
    openPicker,
    toggle,
    loadSuggested,
    loadTaskPicker,
    onSubmitSearch,
    pickResult,
    selectTask,
    importAndSelect,
    createManual,
    clearTask,
    completeTask,
    pauseTask,
    cancelStopChoice,
    resumePaused,
    resumeAway,
    openTaskUrl,
  };
}
