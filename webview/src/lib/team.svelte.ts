// The teammates as rows that live as long as the teammate stays in the snapshot. A load or a
// broadcast writes only the fields that changed, so a list shows a change by updating that row
// alone, and a row's elapsed times change only when their whole minute does.
import { elapsedMinutes, occurrenceKeys } from "./display";
import { normalizeTeammatePresence } from "./presence";
import type { Teammate, TeammateTask } from "./records";

const sameTask = (a: TeammateTask | null | undefined, b: TeammateTask | null | undefined): boolean =>
  a === b || (a != null && b != null && JSON.stringify(a) === JSON.stringify(b));

/** One teammate as the lists show it; it reads like a snapshot row, its status aged at the view clock. */
export class TeamRow implements Teammate {
  readonly key: string;
  readonly user_id: string;
  display_name = $state("");
  email = $state("");
  role = $state("");
  manual_status = $state<string | null | undefined>(undefined);
  away_reason = $state<string | null | undefined>(undefined);
  last_seen_at = $state<string | null | undefined>(undefined);
  idle_since = $state<string | null | undefined>(undefined);
  current = $state.raw<TeammateTask | null | undefined>(undefined);
  /** The status the snapshot or the last broadcast reported. */
  reported = $state("");
  readonly #team: Team;

  /** The status shown: offline once the teammate has not been seen for too long. */
  readonly status = $derived.by(
    () =>
      normalizeTeammatePresence(
        { user_id: this.user_id, status: this.reported, last_seen_at: this.last_seen_at } as Teammate,
        this.#team.now(),
        this.#team.offlineSeenAt,
      ).status,
  );
  /** Whole minutes since the current task was picked, since last seen, since idle. */
  readonly selectedMinutes = $derived.by(() => elapsedMinutes(this.current?.selected_at, this.#team.now()));
  readonly lastSeenMinutes = $derived.by(() => elapsedMinutes(this.last_seen_at, this.#team.now()));
  readonly idleMinutes = $derived.by(() => elapsedMinutes(this.idle_since, this.#team.now()));

  constructor(team: Team, key: string, row: Teammate) {
    this.#team = team;
    this.key = key;
    this.user_id = row.user_id;
    this.update(row);
  }

  /** Takes a newer reading of the teammate; equal values leave their readers alone. */
  update(row: Teammate): void {
    this.display_name = row.display_name;
    this.email = row.email;
    this.role = row.role;
    this.manual_status = row.manual_status;
    this.away_reason = row.away_reason;
    this.last_seen_at = row.last_seen_at;
    this.idle_since = row.idle_since;
    if (!sameTask(this.current, row.current)) this.current = row.current;
    this.reported = row.status;
  }
}

/** The same list as before when it holds the same items in the same order, so a keyed list is left alone. */
export function keepSame<T>(prev: readonly T[] | undefined, next: T[]): T[] {
  if (prev && prev.length === next.length && prev.every((item, i) => item === next[i])) return prev as T[];
  return next;
}

/** The teammates of one view, in snapshot order. */
export class Team {
  readonly now: () => number;
  readonly offlineSeenAt: Map<string, number>;
  #byKey = new Map<string, TeamRow>();
  /** The rows in snapshot order; a new list only when teammates come, go or move. */
  rows = $state.raw<TeamRow[]>([]);

  constructor(now: () => number, offlineSeenAt: Map<string, number>) {
    this.now = now;
    this.offlineSeenAt = offlineSeenAt;
  }

  /** Follows a new reading of the teammates (the member's own row left out). */
  sync(teammates: readonly Teammate[]): void {
    const keys = occurrenceKeys(teammates.map((t) => t.user_id));
    const next = new Map<string, TeamRow>();
    const rows = teammates.map((t, i) => {
      const key = keys[i] ?? t.user_id;
      let row = this.#byKey.get(key);
      if (row) row.update(t);
      else row = new TeamRow(this, key, t);
      next.set(key, row);
      return row;
    });
    this.#byKey = next;
    this.rows = keepSame(this.rows, rows);
  }
}
