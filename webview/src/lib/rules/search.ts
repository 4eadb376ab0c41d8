// Pure rules of the task picker and the task actions: row keys, what a picked hit does, the
// extras under "All assigned", the current task's key and the stop choice.
import type { SuggestedTask, TaskRef, TaskSearchResult, TeammateTask, TransitionConfigResponse } from "../bridge/ipc.generated";

/** The row being selected or imported: a task row's id, else provider:external_id of a hit. */
export function rowKey(row: { id?: string | null; provider: string; external_id: string }): string {
  return row.id ? row.id : `${row.provider}:${row.external_id}`;
}

/** What picking a hit does: select a known row, import a hit of the member's, or ask first. */
export type PickAction = { kind: "select"; task: TaskRef } | { kind: "import" } | { kind: "ask" };

export function pickAction(hit: TaskSearchResult): PickAction {
  if (hit.id) {
    const { id, provider, external_id, external_key, title, url } = hit;
    return { kind: "select", task: { id, provider, external_id, external_key, title, url } };
  }
  return hit.assigned_to_me ? { kind: "import" } : { kind: "ask" };
}

/** A hit from a tracker that is somebody else's (hand-typed tasks belong to nobody). */
export const notYours = (hit: TaskSearchResult): boolean => hit.provider !== "manual" && !hit.assigned_to_me;

/** Assigned tasks not among the suggestions (all while those are not loaded), the first limit. */
export function assignedExtras(
  assigned: readonly TaskRef[],
  suggested: readonly SuggestedTask[] | undefined,
  limit: number,
): TaskRef[] {
  const ids = new Set((suggested ?? []).map((s) => s.id));
  return assigned.filter((t) => !ids.has(t.id)).slice(0, limit);
}

/** Identifies the current task across reloads; undefined without a titled one. */
export function currentTaskKey(current: TeammateTask | null | undefined): string | undefined {
  if (!current?.title) return undefined;
  return `${current.provider ?? ""}:${current.external_id ?? current.external_key ?? current.title}`;
}

/** Trackers whose issues can be moved when a task stops. */
export const hasTransitions = (provider: string | null | undefined): provider is "jira" | "linear" =>
  provider === "jira" || provider === "linear";

export interface StopChoice {
  prevStatus?: string;
  stopStatus?: string;
  taskKey?: string;
}

/** The choice to offer when pausing, or undefined when there is nothing to choose. */
export function stopChoiceOf(
  config: TransitionConfigResponse | null | undefined,
  current: TeammateTask,
): StopChoice | undefined {
  const provider = current.provider;
  if (!hasTransitions(provider)) return undefined;
  const stopStatus = config?.[provider]?.onStop || undefined;
  const prevStatus = config?.currentPrevStatus || undefined;
  if (!stopStatus && !prevStatus) return undefined;
  return { prevStatus, stopStatus, taskKey: current.external_key || undefined };
}

/**
 * The picker's current row after an arrow key, among count rows: down from none is the first, up
 * from none the last; the ends hold. None when there are no rows.
 */
export function movedRow(current: number | undefined, count: number, key: "ArrowDown" | "ArrowUp"): number | undefined {
  if (count <= 0) return undefined;
  if (current === undefined || current >= count) return key === "ArrowDown" ? 0 : count - 1;
  return key === "ArrowDown" ? Math.min(count - 1, current + 1) : Math.max(0, current - 1);
}
