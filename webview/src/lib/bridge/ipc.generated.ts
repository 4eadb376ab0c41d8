// Written by qm-contract from the core's tables: do not edit. After a change of a command, a
// record or an event, write it anew from the repository's root with
//   build/src/app/qm-contract > webview/src/lib/bridge/ipc.generated.ts
/* eslint-disable */

export interface ActivitySnapshot {
  active_seconds: number;
  idle_seconds: number;
  today_active_seconds: number;
  today_idle_seconds: number;
  task_active_seconds: number;
  task_idle_seconds: number;
  task_present: boolean;
}

export interface ActivityTotals {
  active_seconds: number;
  idle_seconds: number;
}

export interface AuditRow {
  event_type: string;
  created_at: string;
}

export interface Bootstrap {
  user?: ProfileRef | null;
  role?: string | null;
  team?: TeamRef | null;
  tasks: TaskRef[];
  current?: CurrentTask | null;
  team_snapshot: TeammateSnapshot[];
  activity_today: ActivityTotals;
  served_at?: string | null;
}

export interface CurrentTask {
  provider?: string | null;
  external_id?: string | null;
  external_key?: string | null;
  title?: string | null;
  url?: string | null;
  selected_at?: string | null;
  active_seconds: number;
  idle_seconds: number;
  away_since?: string | null;
  paused_at?: string | null;
}

export interface LoginArgs {
  email: string;
  password: string;
  device_label: string;
}

export interface OnlineChanged {
  online: boolean;
}

export interface ProfileRef {
  id: string;
  display_name: string;
  email: string;
  locale?: string | null;
}

export interface ProviderTransitionConfig {
  onStart?: string | null;
  onStop?: string | null;
  onDone?: string | null;
}

export interface RealtimeBootstrap {
  supabase_url: string;
  supabase_anon_key: string;
  token: string;
  expires_at: number;
}

export interface SignInResult {
  ok: boolean;
  team_id: string;
  team_slug: string;
  team_name: string;
}

export interface StandupFields {
  yesterday: string;
  today: string;
  blockers: string;
}

export interface StandupGetResponse {
  day: string;
  saved?: StandupFields | null;
  suggestion: string;
}

export interface SuggestedTask {
  id: string;
  provider: string;
  external_id: string;
  external_key?: string | null;
  title: string;
  url?: string | null;
  reason: string;
}

export interface TaskRef {
  id: string;
  provider: string;
  external_id: string;
  external_key?: string | null;
  title?: string | null;
  url?: string | null;
}

export interface TaskSearchResponse {
  tasks: TaskSearchResult[];
  partial: boolean;
}

export interface TaskSearchResult {
  id?: string | null;
  integration_id?: string | null;
  provider: string;
  external_id: string;
  external_key?: string | null;
  title: string;
  url?: string | null;
  status?: string | null;
  source: string;
  assigned_to_me: boolean;
}

export interface TeamRef {
  id: string;
  name: string;
  slug: string;
}

export interface TeammateSnapshot {
  user_id: string;
  display_name: string;
  email: string;
  role: string;
  status: string;
  manual_status?: string | null;
  away_reason?: string | null;
  last_seen_at?: string | null;
  idle_since?: string | null;
  current?: TeammateTask | null;
}

export interface TeammateTask {
  provider?: string | null;
  external_id?: string | null;
  external_key?: string | null;
  title?: string | null;
  url?: string | null;
  selected_at?: string | null;
  paused_at?: string | null;
}

export interface TransitionConfigResponse {
  jira?: ProviderTransitionConfig | null;
  linear?: ProviderTransitionConfig | null;
  currentPrevStatus?: string | null;
}

/** Every command of the core: the arguments it reads and what it answers. */
export interface Commands {
  api_base: { args: Record<string, never>; result: string };
  recent_audit: { args: Record<string, never>; result: AuditRow[] };
  export_audit_json: { args: Record<string, never>; result: string };
  is_online: { args: Record<string, never>; result: boolean };
  sync_activity: { args: { todayActive: number; todayIdle: number; taskActive?: number | null; taskIdle?: number | null }; result: null };
  session_activity: { args: Record<string, never>; result: ActivitySnapshot };
  sync_online_silent: { args: { online: boolean }; result: boolean };
  hide_window: { args: { label: string }; result: null };
  toggle_widget: { args: Record<string, never>; result: null };
  set_tray_detached: { args: { detached: boolean }; result: null };
  open_url: { args: { url: string }; result: null };
  notify_update_ready: { args: { title: string; body: string }; result: null };
  open_dashboard: { args: { path?: string | null }; result: null };
  set_tray_locale: { args: { locale: string }; result: null };
  is_tray_detached: { args: Record<string, never>; result: boolean };
  sign_out: { args: Record<string, never>; result: null };
  is_signed_in: { args: { unlock?: boolean | null }; result: boolean };
  sign_in_with_password: { args: { args: LoginArgs }; result: SignInResult };
  sign_in_with_provider: { args: { provider: string }; result: SignInResult };
  request_password_reset: { args: { email: string }; result: null };
  set_online: { args: { online: boolean }; result: null };
  clear_task: { args: { stopTransition?: string | null }; result: null };
  set_locale: { args: { locale: string }; result: null };
  select_task: { args: { externalTaskId: string }; result: null };
  resume_task: { args: { keep: boolean }; result: null };
  unpause_task: { args: Record<string, never>; result: null };
  save_standup: { args: { yesterday: string; today: string; blockers: string }; result: null };
  fetch_standup: { args: Record<string, never>; result: StandupGetResponse };
  search_tasks: { args: { query: string }; result: TaskSearchResponse };
  list_suggested_tasks: { args: Record<string, never>; result: SuggestedTask[] };
  list_assigned_tasks: { args: Record<string, never>; result: TaskRef[] };
  current_status: { args: Record<string, never>; result: unknown };
  fetch_bootstrap: { args: Record<string, never>; result: Bootstrap };
  set_manual_status: { args: { status?: string | null; awayReason?: string | null }; result: null };
  force_presence_beat: { args: Record<string, never>; result: null };
  get_realtime_bootstrap: { args: Record<string, never>; result: RealtimeBootstrap };
  fetch_transition_config: { args: Record<string, never>; result: TransitionConfigResponse };
  import_and_select_task: { args: { result: TaskSearchResult; assign: boolean }; result: TaskRef };
  create_and_select_manual_task: { args: { title: string }; result: TaskRef };
}

/** The events the core sends to every page, with their payloads. */
export interface CoreEvents {
  "qm:online-changed": OnlineChanged;
  "qm:check-updates": null;
}

/** The shell's commands a page may call. */
export const shellCommands = [
  "plugin:app|identifier",
  "plugin:app|name",
  "plugin:app|version",
  "plugin:event|emit",
  "plugin:event|listen",
  "plugin:event|unlisten",
  "plugin:process|restart",
  "plugin:sentry|breadcrumb",
  "plugin:sentry|envelope",
  "plugin:updater|check",
  "plugin:updater|download",
  "plugin:updater|download_and_install",
  "plugin:updater|install",
  "plugin:window|cursor_position",
  "plugin:window|hide",
  "plugin:window|inner_size",
  "plugin:window|internal_toggle_maximize",
  "plugin:window|outer_position",
  "plugin:window|outer_size",
  "plugin:window|scale_factor",
  "plugin:window|set_position",
  "plugin:window|set_size",
  "plugin:window|start_dragging",
] as const;
export type ShellCommand = (typeof shellCommands)[number];

export const limits = {
  /** The largest message a page may send, in bytes, and the refusal of a larger one. */
  maxMessageBytes: 1048576,
  tooLarge: "Command refused: its message is larger than 1048576 bytes",
  /** The characters of an away reason the core keeps. */
  awayReasonChars: 80,
} as const;

/** The content-security policy the pages are served with. */
export const pagePolicy = "default-src 'self'; script-src 'self'; connect-src 'self' http://localhost:3000 https://quillmarsh.com https://*.quillmarsh.com https://*.supabase.co; img-src 'self' data:; style-src 'self' 'unsafe-inline'; font-src 'self' data:; object-src 'none'; base-uri 'self'; frame-ancestors 'none'";
