// Presence rules shared by both views: staleness, ordering, the member's own row, the end of the
// session. No framework here, so the rules are tested without a page.
import type { Dictionary } from "@quillmarsh/i18n/dictionaries";
import type { Bootstrap, ManualStatus, Teammate, TeammateStatus } from "../bridge/records";

/** A teammate not seen for longer than this shows offline. */
export const PRESENCE_STALE_MS = 90_000;

/** An away reason is cut to this many UTF-16 code units. */
export const AWAY_REASON_MAX = 80;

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
export function normalizeTeammatePresence(t: Teammate, n: number, offlineSeenAt: Map<string, number>): Teammate {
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
export function normalizeBootstrapSnapshot(b: Bootstrap, n: number, offlineSeenAt: Map<string, number>): Bootstrap {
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
export function ownRow(raw: Bootstrap): Teammate | undefined {
  const id = raw.user?.id;
  if (id == null) return undefined;
  return (raw.team_snapshot ?? []).find((t) => t.user_id === id);
}

/** The teammates of a snapshot: every row but the member's own. */
export function othersOf(rows: readonly Teammate[] | undefined, userId: string | undefined): Teammate[] {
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
