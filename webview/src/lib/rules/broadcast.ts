// Rules of the team channel that need no page: the refresh delay of its token, the checks a
// broadcast passes before it is applied, and the snapshot it leaves behind.
import { boundField } from "../bridge/bounds";
import type { TeammateTask } from "../bridge/ipc.generated";
import type { HeldSnapshot, TeammateStatus } from "./presence";

/** The channel of a team. */
export const channelName = (teamId: string): string => `team:${teamId}`;

/** The realtime endpoint of a project: its URL with a web-socket scheme, path "/realtime/v1". */
export function realtimeEndpoint(projectUrl: string): string {
  const url = new URL("realtime/v1", projectUrl.endsWith("/") ? projectUrl : `${projectUrl}/`);
  url.protocol = url.protocol.replace(/^http/, "ws");
  return url.href;
}

/** Seconds before its expiry at which a token is asked for again, and the shortest wait. */
export const REFRESH_LEAD_S = 90;
export const REFRESH_FLOOR_S = 30;
/** Wait after a failed refresh. */
export const REFRESH_RETRY_MS = 30_000;
/** Shortest time between two snapshot reloads caused by the member's own presence echo. */
export const ECHO_RELOAD_SPACING_MS = 3_000;
/**
 * Teammates' changes that follow another within this time are held and applied together at its
 * end: each new snapshot costs the views a redraw, whose work hardly depends on how many rows
 * changed, and a busy team's channel can carry a hundred changes a second.
 */
export const TEAMMATE_BATCH_MS = 200;
/** A channel not joined this long after its open (or after it lost its join) starts over. */
export const JOIN_LIMIT_MS = 15_000;
/** The longest delay a browser timer keeps; longer ones fire at once. */
const TIMER_MAX_MS = 2 ** 31 - 1;

/**
 * Milliseconds until the token for expiresAt (Unix seconds) is asked for again at nowMs. Never
 * below the floor, never past what a timer can hold, and the floor for an expiry that is not a
 * number, so a wild answer cannot make the page ask in a tight loop.
 */
export function refreshDelayMs(expiresAt: unknown, nowMs: number): number {
  if (typeof expiresAt !== "number" || !Number.isFinite(expiresAt)) return REFRESH_FLOOR_S * 1000;
  const seconds = Math.max(REFRESH_FLOOR_S, expiresAt - Math.floor(nowMs / 1000) - REFRESH_LEAD_S);
  return Math.min(seconds * 1000, TIMER_MAX_MS);
}

const STATUSES: readonly string[] = ["online", "away", "meeting", "focus", "offline"];

export interface TaskChange {
  user_id: string;
  title: string | null;
  provider: string | null;
  external_id: string | null;
  external_key: string | null;
  url: string | null;
  selected_at: string | null;
}

export interface PresenceChange {
  user_id: string;
  status: TeammateStatus;
  away_reason: string | null;
}

export type Checked<T> = { ok: true; value: T } | { ok: false; error: string };

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

/** A text field that may be missing or null, within its bound; the reason a message goes otherwise. */
function optionalText(p: Record<string, unknown>, key: string): Checked<string | null> {
  const v = p[key];
  if (v === undefined || v === null) return { ok: true, value: null };
  if (typeof v !== "string") return { ok: false, error: `${key} is not a text` };
  const b = boundField(key, v);
  return b === undefined ? { ok: false, error: `${key} is too long` } : { ok: true, value: b };
}

function userId(p: Record<string, unknown>): Checked<string> {
  if (typeof p.user_id !== "string" || p.user_id === "") return { ok: false, error: "user_id is not a text" };
  const id = optionalText(p, "user_id");
  return id.ok ? { ok: true, value: id.value ?? "" } : id;
}

const TASK_FIELDS = ["title", "provider", "external_id", "external_key", "url", "selected_at"] as const;

/** A "task_changed" payload, or why it is dropped. */
export function checkTaskChange(payload: unknown): Checked<TaskChange> {
  if (!isRecord(payload)) return { ok: false, error: "payload is not an object" };
  const id = userId(payload);
  if (!id.ok) return id;
  const user_id = id.value;
  const fields: Partial<Record<(typeof TASK_FIELDS)[number], string | null>> = {};
  for (const key of TASK_FIELDS) {
    const v = optionalText(payload, key);
    if (!v.ok) return v;
    fields[key] = v.value;
  }
  return {
    ok: true,
    value: {
      user_id,
      title: fields.title ?? null,
      provider: fields.provider ?? null,
      external_id: fields.external_id ?? null,
      external_key: fields.external_key ?? null,
      url: fields.url ?? null,
      selected_at: fields.selected_at ?? null,
    },
  };
}

/** A "presence_changed" payload, or why it is dropped. The reason counts only for "away". */
export function checkPresenceChange(payload: unknown): Checked<PresenceChange> {
  if (!isRecord(payload)) return { ok: false, error: "payload is not an object" };
  const id = userId(payload);
  if (!id.ok) return id;
  const user_id = id.value;
  const status = payload.status;
  if (typeof status !== "string" || !STATUSES.includes(status)) return { ok: false, error: "status is not a known status" };
  const reason = optionalText(payload, "away_reason");
  if (!reason.ok) return reason;
  return { ok: true, value: { user_id, status: status as TeammateStatus, away_reason: status === "away" ? reason.value : null } };
}

/** The teammate task a change describes; null when it cleared the task. */
export function taskOf(msg: TaskChange): TeammateTask | null {
  if (!msg.title) return null;
  const { provider, external_id, external_key, title, url, selected_at } = msg;
  return { provider, external_id, external_key, title, url, selected_at };
}

/** The snapshot after a task change, and whether it was the member's own. */
export function withTaskChange(boot: HeldSnapshot, msg: TaskChange): { boot: HeldSnapshot; self: boolean } {
  const next = taskOf(msg);
  const self = boot.user != null && msg.user_id === boot.user.id;
  const team_snapshot = (boot.team_snapshot ?? []).map((row) => (row.user_id === msg.user_id ? { ...row, current: next } : row));
  return { boot: { ...boot, team_snapshot, ...(self ? { current: next } : {}) }, self };
}

/**
 * The snapshot after a presence change at nowMs, or null when nothing changes. offlineSeenAt
 * learns when a teammate went offline (never the member: the local clock against the service's
 * timestamps could pin the own row offline).
 */
export function withPresenceChange(
  boot: HeldSnapshot,
  msg: PresenceChange,
  nowMs: number,
  offlineSeenAt: Map<string, number>,
): HeldSnapshot | null {
  const rows = boot.team_snapshot ?? [];
  const i = rows.findIndex((row) => row.user_id === msg.user_id);
  const row = rows[i];
  if (row === undefined) return null;
  const self = boot.user != null && msg.user_id === boot.user.id;
  if (!self) {
    if (msg.status === "offline") offlineSeenAt.set(msg.user_id, nowMs);
    else offlineSeenAt.delete(msg.user_id);
  }
  const nextReason = msg.status === "away" ? msg.away_reason : null;
  if (row.status === msg.status && (row.away_reason ?? null) === nextReason) return null;
  const updated = {
    ...row,
    status: msg.status,
    away_reason: nextReason,
    ...(msg.status === "offline" ? {} : { last_seen_at: new Date(nowMs).toISOString() }),
  };
  // Every other record stays the very same, which tells the views the one row to update.
  const team_snapshot = rows.slice();
  team_snapshot[i] = updated;
  return { ...boot, team_snapshot };
}
