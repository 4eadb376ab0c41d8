// Snapshots and shell answers for the compact widget's tests. Times are around T0; the tests that
// depend on them install the page clock at T0.
export const T0 = Date.parse("2026-03-02T10:00:00.000Z");
export const iso = (ms) => new Date(ms).toISOString();

export const mate = (user_id, extra = {}) => ({
  user_id,
  display_name: `${user_id} Example`,
  email: `${user_id}@example.test`,
  role: "member",
  status: "online",
  away_reason: null,
  last_seen_at: iso(T0 - 10_000),
  current: null,
  ...extra,
});

export const ME = { id: "me", display_name: "Mia Example", email: "mia@example.test" };

/** A snapshot of team t1 with the member's own row first, then the given teammates. */
export function snapshot({ team = "t1", user = ME, current = null, mates = [], own = {} } = {}) {
  return {
    user,
    role: "member",
    team: { id: team, name: "Team", slug: team },
    tasks: [],
    current,
    team_snapshot: [mate(user.id, { manual_status: null, ...own }), ...mates],
    activity_today: { active_seconds: 600, idle_seconds: 60 },
  };
}

export const task = (extra = {}) => ({
  provider: "jira",
  external_id: "10001",
  external_key: "QM-12",
  title: "Fix the login",
  url: null,
  selected_at: iso(T0 - 25 * 60_000),
  paused_at: null,
  active_seconds: 0,
  idle_seconds: 0,
  ...extra,
});

/** Unix seconds of the token's expiry; an hour after T0 unless given. */
export const realtimeBootstrap = (token = "tok-1", expires_at = T0 / 1000 + 3600) => ({
  supabase_url: "http://localhost:3000",
  supabase_anon_key: "anon-key",
  token,
  expires_at,
});

/** Answers of a signed-in member with a 520 × 42 window at scale 1. */
export function answers(boot, extra = {}) {
  return {
    fetch_bootstrap: boot,
    is_online: true,
    sync_online_silent: (args) => args.online,
    session_activity: {
      active_seconds: 300,
      idle_seconds: 100,
      today_active_seconds: 900,
      today_idle_seconds: 100,
      task_active_seconds: 120,
      task_idle_seconds: 0,
      task_present: false,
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
