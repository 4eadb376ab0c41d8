// Snapshots and answers of a signed-in member, for the views' tests.
export const NOW = Date.parse("2026-03-02T09:00:00.000Z");
export const iso = (ms) => new Date(ms).toISOString();

export const ME = { id: "u1", display_name: "Ana Souza", email: "ana@example.com", locale: "en" };

export function teammate(over = {}) {
  return {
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
    ...over,
  };
}

/** The member's own row; pass keys to replace, or undefined values to drop keys. */
export function ownRow(over = {}) {
  const row = teammate({ user_id: ME.id, display_name: ME.display_name, email: ME.email, role: "admin", ...over });
  for (const [k, v] of Object.entries(over)) if (v === undefined) delete row[k];
  return row;
}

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
    sync_online_silent: (args) => args.online,
    ...over,
  };
}

export const jiraTask = (over = {}) => ({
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
  ...over,
});
