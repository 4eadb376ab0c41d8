// Page-side mirrors of the native IPC records, under the keys the native side sends.

export type TeammateStatus = "online" | "away" | "meeting" | "focus" | "offline";
export type ManualStatus = "focus" | "away" | "meeting";

export interface ProfileRef {
  id: string;
  display_name: string;
  email: string;
  locale?: string | null;
}

export interface TeamRef {
  id: string;
  name: string;
  slug: string;
}

export interface TaskRef {
  id: string;
  provider: string;
  external_id: string;
  external_key?: string | null;
  title?: string | null;
  url?: string | null;
}

export interface SuggestedTask extends TaskRef {
  title: string;
  reason: string;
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

export interface TaskSearchResponse {
  tasks: TaskSearchResult[];
  partial: boolean;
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

export interface CurrentTask extends TeammateTask {
  active_seconds?: number;
  idle_seconds?: number;
  away_since?: string | null;
}

export interface Teammate {
  user_id: string;
  display_name: string;
  email: string;
  role: string;
  status: string;
  /** Absent when the service did not send the key; null when it sent null. */
  manual_status?: string | null;
  away_reason?: string | null;
  last_seen_at?: string | null;
  idle_since?: string | null;
  current?: TeammateTask | null;
}

export interface ActivityTotals {
  active_seconds: number;
  idle_seconds: number;
}

export interface Bootstrap {
  user?: ProfileRef | null;
  role?: string | null;
  team?: TeamRef | null;
  tasks: TaskRef[];
  current?: CurrentTask | null;
  team_snapshot: Teammate[];
  activity_today: ActivityTotals;
  /** The reply's Date header: the service's time when it made the snapshot. */
  served_at?: string | null;
}

export interface ActivitySnapshot {
  active_seconds: number;
  idle_seconds: number;
  today_active_seconds: number;
  today_idle_seconds: number;
  task_active_seconds: number;
  task_idle_seconds: number;
  task_present: boolean;
}

export interface ProviderTransitionConfig {
  onStart?: string | null;
  onStop?: string | null;
  onDone?: string | null;
}

export interface TransitionConfigResponse {
  jira?: ProviderTransitionConfig | null;
  linear?: ProviderTransitionConfig | null;
  currentPrevStatus?: string | null;
}

export interface StandupFields {
  yesterday: string;
  today: string;
  blockers: string;
}

export interface StandupGetResponse {
  day: string;
  saved?: StandupFields | null;
  suggestion?: string | null;
}

export interface RealtimeBootstrap {
  supabase_url: string;
  supabase_anon_key: string;
  token: string;
  expires_at: number;
}

/** The error text of a rejected command: the shell rejects with the command's text. */
export const errorText = (e: unknown): string => (e instanceof Error ? e.message : String(e));
