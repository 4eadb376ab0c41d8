// Presence rules shared by both views: staleness, ordering, the member's own row, the end of the
// session. No framework here, so the rules are tested without a page.
import type { Dictionary } from "@quillmarsh/i18n/dictionaries";
import type { Bootstrap, CurrentTask, TeammateSnapshot, TeammateTask } from "../bridge/ipc.generated";
import { limits } from "../bridge/ipc.generated";

/**
 * The member's own task as the pages hold it: the core's, or the teammate task a realtime change
 * of it carries, whose seconds come with the next snapshot.
 */
export type HeldTask = TeammateTask & Partial<CurrentTask>;
/** The snapshot as the pages hold it: the core's, with the member's own task as above. */
export type HeldSnapshot = Omit<Bootstrap, "current"> & { current?: HeldTask | null };

/** A teammate's status as the pages show it; the core passes the service's text on. */
export type TeammateStatus = "online" | "away" | "meeting" | "focus" | "offline";
/** A status the member sets by hand. */
export type ManualStatus = "focus" | "away" | "meeting";

/** A teammate not seen for longer than this shows offline. */
export const PRESENCE_STALE_MS = 90_000;

/**
 * A snapshot is current while no renewal failed after it and a later one could have come: past
 * this long without one, it shows the team as it was.
 */
export const SNAPSHOT_CURRENT_MS = 90_000;

/**
 * When a snapshot was made and when it arrived. The team ages against the service's time, so the
 * member's clock (fast, slow, or set to another day) changes nothing: the service's time when it
 * made the snapshot, plus the time the view clock counted since it arrived.
 */
export interface SnapshotTime {
  /** The service's time when it made the snapshot; the view clock's at arrival when it did not say. */
  readonly servedMs: number;
  /** The view clock when it arrived. */
  readonly arrivedMs: number;
  /** The view clock when a renewal first failed after it; absent while none did. */
  readonly failedMs?: number;
}

/** The snapshot's time for one that arrived at the view clock's arrivedMs, made at the reply's served_at. */
export function snapshotTime(servedAt: string | null | undefined, arrivedMs: number): SnapshotTime {
  return { servedMs: instantMs(servedAt) || arrivedMs, arrivedMs };
}

/** Whether the snapshot still tells how the team is at the view clock's n. */
export function snapshotCurrent(t: SnapshotTime, n: number): boolean {
  return t.failedMs === undefined && n - t.arrivedMs <= SNAPSHOT_CURRENT_MS;
}

/**
 * The service's time at the view clock's n, as far as the snapshot tells. Once it is no longer
 * current, the snapshot's own time: a team that cannot be renewed shows as the service last
 * told it, instead of ageing out as a whole.
 */
export function serviceTimeAt(t: SnapshotTime, n: number): number {
  if (!snapshotCurrent(t, n)) return t.servedMs;
  // A view clock not yet moved on to the arrival (it moves at its ticks) counts from where it is,
  // so a snapshot without a time of its own ages exactly at the view clock.
  return t.servedMs + (n - t.arrivedMs);
}

/**
 * Whether the member's own heartbeats are not reaching the service while the member is online:
 * the snapshot cannot be renewed, or the service has not seen the member for longer than a
 * teammate may go unseen.
 */
export function ownBeatsLate(own: TeammateSnapshot | undefined, current: boolean, serviceNow: number): boolean {
  if (!current) return true;
  const seen = instantMs(own?.last_seen_at);
  return seen !== 0 && serviceNow - seen > PRESENCE_STALE_MS;
}

/** An away reason is cut to this many UTF-16 code units. */
export const AWAY_REASON_MAX = limits.awayReasonChars;

/** Milliseconds since the epoch of an ISO instant; 0 when absent or unparsable. */
export function instantMs(iso: string | null | undefined): number {
  if (!iso) return 0;
  const ms = Date.parse(iso);
  return Number.isFinite(ms) ? ms : 0;
}

/**
 * The row as it should show at time n. offlineSeenAt holds when a broadcast last said a teammate
 * went offline; an entry is dropped once the teammate was seen after it.
 */
export function normalizeTeammatePresence(t: TeammateSnapshot, n: number, offlineSeenAt: Map<string, number>): TeammateSnapshot {
  const x = offlineSeenAt.get(t.user_id);
  if (x !== undefined && t.status !== "offline") {
    const seen = instantMs(t.last_seen_at);
    if (seen === 0 || seen <= x) return { ...t, status: "offline" };
    offlineSeenAt.delete(t.user_id);
  }
  if (t.status === "offline") return t;
  const seen = instantMs(t.last_seen_at);
  if (seen === 0 || n - seen <= PRESENCE_STALE_MS) return t;
  return { ...t, status: "offline" };
}

/** A new snapshot whose every team row went through the staleness rule at time n. */
export function normalizeBootstrapSnapshot<B extends HeldSnapshot>(b: B, n: number, offlineSeenAt: Map<string, number>): B {
  return { ...b, team_snapshot: (b.team_snapshot ?? []).map((t) => normalizeTeammatePresence(t, n, offlineSeenAt)) };
}

const RANK: Record<string, number> = { online: 0, meeting: 1, focus: 2, away: 3, offline: 4 };

/** Sort key of the teammate lists. */
export function statusRank(status: string | null | undefined): number {
  return (status != null && Object.hasOwn(RANK, status) ? RANK[status] : undefined) ?? 5;
}

/** Rows by status rank; rows of equal rank keep their order. */
export function byStatus<T extends { status: string }>(rows: readonly T[]): T[] {
  return rows
    .map((row, i) => ({ row, i }))
    .sort((a, b) => statusRank(a.row.status) - statusRank(b.row.status) || a.i - b.i)
    .map((e) => e.row);
}

/** The member's own row of a snapshot, when the snapshot names the member and holds the row. */
export function ownRow(raw: HeldSnapshot): TeammateSnapshot | undefined {
  const id = raw.user?.id;
  if (id == null) return undefined;
  return (raw.team_snapshot ?? []).find((t) => t.user_id === id);
}

/** The teammates of a snapshot: every row but the member's own. */
export function othersOf(rows: readonly TeammateSnapshot[] | undefined, userId: string | undefined): TeammateSnapshot[] {
  if (!rows || userId === undefined) return [];
  return rows.filter((t) => t.user_id !== userId);
}

/** A manual status the agent knows; anything else (null, other texts) clears it. */
export function manualStatusOf(value: unknown): ManualStatus | null {
  return value === "focus" || value === "away" || value === "meeting" ? value : null;
}

/**
 * A failed snapshot load whose text says the session is gone. "not paired" counts too: the native
 * side forgets the team when it wipes the session, and a signed-in member always has one.
 */
export function isSessionEnded(text: string): boolean {
  return text.includes("session_expired") || text.includes("not signed in") || text.includes("not paired");
}

/** The status a view publishes for the member. */
export function presenceStatusFromManual(manual: ManualStatus | null, online: boolean): TeammateStatus {
  if (manual === "focus" || manual === "meeting" || manual === "away") return manual;
  return online ? "online" : "offline";
}

/** The dictionary texts of the status labels. */
export type StatusTexts = Pick<
  Dictionary["desktop"],
  "teammateInMeeting" | "teammateFocusing" | "awayReasonPrefix" | "teammateStatusAway" | "teammateStatusOffline" | "online"
>;

/** A status in words; away with a reason reads "Away · reason". */
export function statusLabel(status: string, reason: string | null | undefined, t: StatusTexts): string {
  if (status === "meeting") return t.teammateInMeeting;
  if (status === "focus") return t.teammateFocusing;
  if (status === "away") return reason ? `${t.awayReasonPrefix} ${reason}` : t.teammateStatusAway;
  if (status === "offline") return t.teammateStatusOffline;
  return t.online;
}

/** The first AWAY_REASON_MAX code units of a reason. */
export const cutAwayReason = (label: string): string => label.slice(0, AWAY_REASON_MAX);
