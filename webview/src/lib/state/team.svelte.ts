// The teammates as rows that live as long as the teammate stays in the snapshot. A load or a
// broadcast writes only the fields that changed, so a list shows a change by updating that row
// alone, and a row's elapsed times change only when their whole minute does. The order by status
// follows a change by moving that row alone.
import { elapsedMinutes, occurrenceKeys } from "../rules/display";
import { normalizeTeammatePresence, othersOf, statusRank } from "../rules/presence";
import type { TeammateSnapshot, TeammateTask } from "../bridge/ipc.generated";

const sameTask = (a: TeammateTask | null | undefined, b: TeammateTask | null | undefined): boolean =>
  a === b || (a != null && b != null && JSON.stringify(a) === JSON.stringify(b));

/** One teammate as the lists show it; it reads like a snapshot row, its status aged at the view clock. */
export class TeamRow implements TeammateSnapshot {
  readonly key: string;
  readonly user_id: string;
  // Each field is state of its own, given its first value as it is made: a team of thousands is
  // made at once, and a first value written afterwards costs as much as any later change.
  declare display_name: string;
  declare email: string;
  declare role: string;
  declare manual_status: string | null | undefined;
  declare away_reason: string | null | undefined;
  declare last_seen_at: string | null | undefined;
  declare idle_since: string | null | undefined;
  declare current: TeammateTask | null | undefined;
  /** The status the snapshot or the last broadcast reported. */
  declare reported: string;
  readonly #team: Team;
  // The reading last taken: a snapshot that carries the very same record again changes nothing.
  #source: TeammateSnapshot | undefined;

  /** The status shown: offline once the teammate has not been seen for too long. */
  readonly status = $derived.by(
    () =>
      normalizeTeammatePresence(
        { user_id: this.user_id, status: this.reported, last_seen_at: this.last_seen_at } as TeammateSnapshot,
        this.#team.now(),
        this.#team.offlineSeenAt,
      ).status,
  );
  /** Whole minutes since the current task was picked, since last seen, since idle. */
  readonly selectedMinutes = $derived.by(() => elapsedMinutes(this.current?.selected_at, this.#team.now()));
  readonly lastSeenMinutes = $derived.by(() => elapsedMinutes(this.last_seen_at, this.#team.now()));
  readonly idleMinutes = $derived.by(() => elapsedMinutes(this.idle_since, this.#team.now()));

  constructor(team: Team, key: string, row: TeammateSnapshot) {
    this.#team = team;
    this.key = key;
    this.user_id = row.user_id;
    this.#source = row;
    this.display_name = $state(row.display_name);
    this.email = $state(row.email);
    this.role = $state(row.role);
    this.manual_status = $state(row.manual_status);
    this.away_reason = $state(row.away_reason);
    this.last_seen_at = $state(row.last_seen_at);
    this.idle_since = $state(row.idle_since);
    this.current = $state.raw(row.current);
    this.reported = $state(row.status);
  }

  /** Takes a newer reading of the teammate; equal values leave their readers alone. False for the same record. */
  update(row: TeammateSnapshot): boolean {
    if (row === this.#source) return false;
    this.#source = row;
    this.display_name = row.display_name;
    this.email = row.email;
    this.role = row.role;
    this.manual_status = row.manual_status;
    this.away_reason = row.away_reason;
    this.last_seen_at = row.last_seen_at;
    this.idle_since = row.idle_since;
    if (!sameTask(this.current, row.current)) this.current = row.current;
    this.reported = row.status;
    return true;
  }
}

/** The same list as before when it holds the same items in the same order, so a keyed list is left alone. */
export function keepSame<T>(prev: readonly T[] | undefined, next: T[]): T[] {
  if (prev && prev.length === next.length && prev.every((item, i) => item === next[i])) return prev as T[];
  return next;
}

const MOVES_BEFORE_SORT = 16;

/**
 * Rows by status rank, rows of equal rank in snapshot order, kept from one reading to the next: a
 * row whose rank changed moves alone, and while every row keeps its rank the list stays the same.
 */
export class StatusOrder<T extends { status: string }> {
  #rows: readonly T[] | undefined;
  #order: T[] = [];
  // Each row's rank as placed and its snapshot index, the order's sort key.
  #place = new Map<T, { rank: number; index: number }>();

  /**
   * The order of rows, which are in snapshot order. A new list of rows is sorted whole; for the
   * list of the last call, only the rows in `changed` (every row when not given) are looked at.
   */
  follow(rows: readonly T[], changed?: Iterable<T>): T[] {
    if (rows !== this.#rows) return this.#sort(rows);
    const moved = new Map<T, { rank: number; index: number }>();
    for (const row of changed ?? rows) {
      const place = this.#place.get(row);
      const rank = statusRank(row.status);
      if (place && place.rank !== rank) {
        place.rank = rank;
        moved.set(row, place);
      }
    }
    if (moved.size === 0) return this.#order;
    // Many at once, as when the clock ages a whole team out: one sort beats a move each.
    if (moved.size > MOVES_BEFORE_SORT) return this.#sort(rows);
    const out = this.#order.filter((row) => !moved.has(row));
    for (const [row, place] of moved) out.splice(this.#slot(out, place), 0, row);
    this.#order = out;
    return out;
  }

  /**
   * The order (as follow returned it last) without the rows placed at one rank; the order itself
   * when it holds none.
   */
  without(order: T[], rank: number): T[] {
    const from = this.#slot(order, { rank, index: -1 });
    const to = this.#slot(order, { rank: rank + 1, index: -1 });
    return from === to ? order : [...order.slice(0, from), ...order.slice(to)];
  }

  #sort(rows: readonly T[]): T[] {
    this.#rows = rows;
    this.#place = new Map(rows.map((row, index) => [row, { rank: statusRank(row.status), index }]));
    const keyed = rows.map((row, index) => ({ row, rank: this.#place.get(row)?.rank ?? 0, index }));
    keyed.sort((a, b) => a.rank - b.rank || a.index - b.index);
    this.#order = keepSame(
      this.#order,
      keyed.map((k) => k.row),
    );
    return this.#order;
  }

  /** Where a row with this place goes among the others, which are in order. */
  #slot(order: readonly T[], { rank, index }: { rank: number; index: number }): number {
    let lo = 0;
    let hi = order.length;
    while (lo < hi) {
      const mid = (lo + hi) >>> 1;
      const at = this.#place.get(order[mid] as T) ?? { rank: 0, index: 0 };
      if (at.rank < rank || (at.rank === rank && at.index < index)) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }
}

/** The teammates of one view, in snapshot order and by status. */
export class Team {
  readonly now: () => number;
  readonly offlineSeenAt: Map<string, number>;
  #byKey = new Map<string, TeamRow>();
  // The snapshot last read, whose rows the member's own left out, and the row of each of its
  // records (none for the member's).
  #snapshot: readonly TeammateSnapshot[] = [];
  #self: string | undefined;
  #rowAt: (TeamRow | undefined)[] = [];
  /** The rows in snapshot order; a new list only when teammates come, go or move. */
  rows = $state.raw<TeamRow[]>([]);

  // The rows that took a new reading since the order last looked, and a count that tells it so.
  // A row's status changes only with its reading or with the clock.
  #touched = new Set<TeamRow>();
  #readings = $state(0);
  #orderedAt: number | undefined;
  readonly #order = new StatusOrder<TeamRow>();

  /** The rows by status rank, equal ranks in snapshot order; the same list while the order holds. */
  readonly byStatus = $derived.by(() => {
    void this.#readings;
    const now = this.now();
    const changed = now === this.#orderedAt ? this.#touched : undefined;
    this.#orderedAt = now;
    this.#touched = new Set();
    return this.#order.follow(this.rows, changed);
  });
  #active: TeamRow[] | undefined;
  /** byStatus without the teammates shown offline; the same list while those rows and their order hold. */
  readonly active = $derived.by(
    () => (this.#active = keepSame(this.#active, this.#order.without(this.byStatus, statusRank("offline")))),
  );

  constructor(now: () => number, offlineSeenAt: Map<string, number>) {
    this.now = now;
    this.offlineSeenAt = offlineSeenAt;
  }

  /** Follows a new reading of the team, whose member is user `self` (no team without one). */
  sync(snapshot: readonly TeammateSnapshot[], self: string | undefined): void {
    const before = this.#snapshot;
    const sameSelf = self === this.#self;
    this.#snapshot = snapshot;
    this.#self = self;
    const touched = this.#touched.size;
    if (!sameSelf || !this.#readReplaced(before, snapshot)) this.#rebuild(snapshot, self);
    if (this.#touched.size !== touched) this.#readings += 1;
  }

  /**
   * The same teammates in the same places, as after a broadcast, which replaces one record: only
   * the records that are not the very same are read. False, reading nothing, when someone came,
   * went or moved.
   */
  #readReplaced(before: readonly TeammateSnapshot[], snapshot: readonly TeammateSnapshot[]): boolean {
    if (snapshot.length !== before.length) return false;
    const replaced: number[] = [];
    for (let i = 0; i < snapshot.length; i++) {
      const t = snapshot[i] as TeammateSnapshot;
      const was = before[i] as TeammateSnapshot;
      if (t === was) continue;
      if (t.user_id !== was.user_id) return false;
      replaced.push(i);
    }
    for (const i of replaced) {
      const row = this.#rowAt[i];
      if (row?.update(snapshot[i] as TeammateSnapshot)) this.#touched.add(row);
    }
    return true;
  }

  #rebuild(snapshot: readonly TeammateSnapshot[], self: string | undefined): void {
    const teammates = othersOf(snapshot, self);
    const keys = occurrenceKeys(teammates.map((t) => t.user_id));
    const next = new Map<string, TeamRow>();
    const rows = teammates.map((t, i) => {
      const key = keys[i] ?? t.user_id;
      let row = this.#byKey.get(key);
      if (!row) row = new TeamRow(this, key, t);
      else if (row.update(t)) this.#touched.add(row);
      next.set(key, row);
      return row;
    });
    let j = 0;
    this.#rowAt = snapshot.map((t) => (t === teammates[j] ? rows[j++] : undefined));
    this.#byKey = next;
    this.rows = keepSame(this.rows, rows);
  }
}
