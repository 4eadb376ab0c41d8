// Snapshots and shell answers of a signed-in member, for the views' and the widget's tests. The
// views' times are around NOW, the widget's around T0; the tests that depend on them install the
// page clock there. Typed against the core's contract, which the pages' type check reads.
// @ts-check
/** @import { ActivitySnapshot, Bootstrap, CurrentTask, ProfileRef, RealtimeBootstrap, TeammateSnapshot } from "../../src/lib/bridge/ipc.generated" */
/** @import { CommandArgs } from "../../src/lib/bridge/shell" */

export const NOW = Date.parse("2026-03-02T09:00:00.000Z");
export const T0 = Date.parse("2026-03-02T10:00:00.000Z");
export const iso = (/** @type {number} */ ms) => new Date(ms).toISOString();

// `over` replaces keys; an undefined value drops its key.
/**
 * @template {object} T
 * @param {T} base
 * @param {{ [K in keyof T]?: T[K] | undefined }} over
 * @returns {T}
 */
function build(base, over) {
  const out = { ...base, ...over };
  for (const [k, v] of Object.entries(over)) if (v === undefined) delete /** @type {Record<string, unknown>} */ (out)[k];
  return out;
}

/** @type {ProfileRef} */
export const ME = { id: "u1", display_name: "Ana Souza", email: "ana@example.com", locale: "en" };

/** @param {Partial<TeammateSnapshot>} [over] */
export function teammate(over = {}) {
  /** @type {TeammateSnapshot} */
  const base = {
    user_id: "u2",
    display_name: "Bruno Lima",
    email: "bruno@example.com",
    role: "member",
    status: "online",
    manual_status: null,
    away_reason: null,
    last_seen_at: iso(NOW - 5_000),
    idle_since: null,
    current: null,
  };
  return build(base, over);
}

/**
 * The member's own row; pass keys to replace, or undefined values to drop keys.
 * @param {Partial<TeammateSnapshot>} [over]
 */
export function ownRow(over = {}) {
  return teammate({ user_id: ME.id, display_name: ME.display_name, email: ME.email, role: "admin", ...over });
}

/**
 * @param {Partial<Bootstrap>} [over]
 * @returns {Bootstrap}
 */
export function bootstrap(over = {}) {
  return {
    user: ME,
    role: "admin",
    team: { id: "team-1", name: "Core", slug: "core" },
    tasks: [],
    current: null,
    team_snapshot: [ownRow()],
    activity_today: { active_seconds: 0, idle_seconds: 0 },
    ...over,
  };
}

/** @type {ActivitySnapshot} */
export const ACTIVITY = {
  active_seconds: 120,
  idle_seconds: 60,
  today_active_seconds: 3_600,
  today_idle_seconds: 0,
  task_active_seconds: 0,
  task_idle_seconds: 0,
  task_present: false,
};

/** Answers of an agent whose member is signed in; override any of them. */
export function signedIn(over = {}) {
  return {
    is_signed_in: true,
    is_tray_detached: false,
    is_online: true,
    fetch_bootstrap: bootstrap(),
    session_activity: ACTIVITY,
    sync_online_silent: (/** @type {CommandArgs<"sync_online_silent">} */ args) => args.online,
    ...over,
  };
}

/** @param {Partial<CurrentTask>} [over] */
export const jiraTask = (over = {}) =>
  build(
    /** @type {CurrentTask} */ ({
      provider: "jira",
      external_id: "10042",
      external_key: "QM-42",
      title: "Fix the login form",
      url: "https://example.atlassian.net/browse/QM-42",
      selected_at: iso(NOW - 25 * 60_000),
      active_seconds: 600,
      idle_seconds: 60,
      away_since: null,
      paused_at: null,
    }),
    over,
  );

// ---- the compact widget: a member of team t1, times around T0 --------------------------------

/** A teammate of the widget's snapshot, seen 10 s before T0. */
export const mate = (/** @type {string} */ user_id, /** @type {Partial<TeammateSnapshot>} */ extra = {}) =>
  teammate({
    user_id,
    display_name: `${user_id} Example`,
    email: `${user_id}@example.test`,
    manual_status: undefined,
    last_seen_at: iso(T0 - 10_000),
    idle_since: undefined,
    ...extra,
  });

export const WIDGET_MEMBER = { id: "me", display_name: "Mia Example", email: "mia@example.test" };

/**
 * A snapshot of team t1 with the member's own row first, then the given teammates.
 * @param {{ team?: string, user?: ProfileRef, current?: CurrentTask | null, mates?: TeammateSnapshot[], own?: Partial<TeammateSnapshot> }} [options]
 */
export function snapshot({ team = "t1", user = WIDGET_MEMBER, current = null, mates = [], own = {} } = {}) {
  return bootstrap({
    user,
    role: "member",
    team: { id: team, name: "Team", slug: team },
    current,
    team_snapshot: [mate(user.id, { manual_status: null, ...own }), ...mates],
    activity_today: { active_seconds: 600, idle_seconds: 60 },
  });
}

export const task = (extra = {}) =>
  jiraTask({
    external_id: "10001",
    external_key: "QM-12",
    title: "Fix the login",
    url: null,
    selected_at: iso(T0 - 25 * 60_000),
    active_seconds: 0,
    idle_seconds: 0,
    away_since: undefined,
    ...extra,
  });

/** Unix seconds of the token's expiry; an hour after T0 unless given. */
/** @returns {RealtimeBootstrap} */
export const realtimeBootstrap = (token = "tok-1", expires_at = T0 / 1000 + 3600) => ({
  supabase_url: "http://localhost:3000",
  supabase_anon_key: "anon-key",
  token,
  expires_at,
});

/**
 * The widget's answers with a 520 × 42 window at scale 1.
 * @param {Bootstrap} boot
 * @param {Record<string, unknown>} [extra]
 */
export function answers(boot, extra = {}) {
  return {
    fetch_bootstrap: boot,
    is_online: true,
    sync_online_silent: (/** @type {CommandArgs<"sync_online_silent">} */ args) => args.online,
    session_activity: {
      ...ACTIVITY,
      active_seconds: 300,
      idle_seconds: 100,
      today_active_seconds: 900,
      today_idle_seconds: 100,
      task_active_seconds: 120,
    },
    list_assigned_tasks: [],
    list_suggested_tasks: [],
    get_realtime_bootstrap: realtimeBootstrap(),
    "plugin:window|scale_factor": 1,
    "plugin:window|outer_size": { width: 520, height: 42 },
    "plugin:window|inner_size": { width: 520, height: 42 },
    "plugin:window|outer_position": { x: 100, y: 20 },
    ...extra,
  };
}
