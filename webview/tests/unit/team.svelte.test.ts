import { describe, expect, it } from "vitest";

import { type HeldSnapshot, PRESENCE_STALE_MS, byStatus, statusRank } from "../../src/lib/rules/presence";
import type { TeammateSnapshot } from "../../src/lib/bridge/ipc.generated";
import { withPresenceChange, withTaskChange } from "../../src/lib/rules/broadcast";
import { StatusOrder, Team, type TeamRow } from "../../src/lib/state/team.svelte";

const STATUSES = ["online", "meeting", "focus", "away", "offline", "busy"];
const T0 = Date.parse("2026-03-01T12:00:00.000Z");
const iso = (ms: number) => new Date(ms).toISOString();
/** The member, whose own row the lists leave out. */
const ME = "me";

/** A small seeded generator, so a failing sequence can be run again. */
function random(seed: number) {
  let s = seed >>> 0;
  const next = () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 2 ** 32;
  };
  return { int: (n: number) => Math.floor(next() * n), pick: <T>(xs: readonly T[]): T => xs[Math.floor(next() * xs.length)] as T };
}

describe("StatusOrder follows a sequence of changes as a whole sort would", () => {
  it.each([
    ["single moves", 1, 1],
    ["a few at once", 2, 4],
    ["many at once (sorted whole)", 3, 40],
  ])("%s", (_name, seed, most) => {
    const r = random(seed);
    const order = new StatusOrder<{ id: number; status: string }>();
    let rows = Array.from({ length: 60 }, (_, id) => ({ id, status: r.pick(STATUSES) }));
    let last = order.follow(rows);
    expect(last).toEqual(byStatus(rows));
    for (let step = 0; step < 400; step++) {
      if (r.int(25) === 0) {
        // Teammates come, go or move: a new list of rows.
        rows = rows.filter(() => r.int(10) !== 0);
        rows.splice(r.int(rows.length + 1), 0, { id: 1000 + step, status: r.pick(STATUSES) });
        last = order.follow(rows);
      } else {
        const changed = Array.from({ length: 1 + r.int(most) }, () => r.pick(rows));
        const ranks = rows.map((row) => statusRank(row.status));
        for (const row of changed) row.status = r.pick(STATUSES);
        const before = last;
        last = order.follow(rows, r.int(2) ? changed : undefined);
        // Every rank kept, the same list: a keyed view leaves it alone.
        if (rows.every((row, i) => statusRank(row.status) === ranks[i])) expect(last).toBe(before);
      }
      expect(last.map((row) => row.id)).toEqual(byStatus(rows).map((row) => row.id));
    }
  });

  it("a status change within the same rank keeps the same list", () => {
    const rows = [
      { id: 1, status: "busy" },
      { id: 2, status: "online" },
    ];
    const order = new StatusOrder<{ id: number; status: string }>();
    const first = order.follow(rows);
    rows[0]!.status = "other";
    expect(order.follow(rows, [rows[0]!])).toBe(first);
  });
});

const mate = (i: number, over: Partial<TeammateSnapshot> = {}): TeammateSnapshot => ({
  user_id: `u${i}`,
  display_name: `Mate ${i}`,
  email: `m${i}@example.com`,
  role: "member",
  status: "online",
  last_seen_at: iso(T0),
  ...over,
});

describe("Team: the order by status follows readings and the clock", () => {

  it("over a random sequence of broadcasts, loads and ticks, equals a sort of the rows as shown, with and without the offline ones", () => {
    const r = random(7);
    let now = $state(T0);
    const team = new Team(() => now, new Map());
    let records = Array.from({ length: 40 }, (_, i) => mate(i, { status: r.pick(STATUSES) }));
    team.sync(records, ME);
    for (let step = 0; step < 300; step++) {
      const what = r.int(10);
      if (what === 0) {
        // A load: fresh records, some teammates gone, one new.
        records = records.filter(() => r.int(8) !== 0).map((t) => ({ ...t }));
        records.push(mate(100 + step, { status: r.pick(STATUSES), last_seen_at: iso(team.now()) }));
      } else if (what === 1) {
        // The clock: some teammates go stale and show offline.
        now += r.int(2) ? 30_000 : PRESENCE_STALE_MS;
      } else {
        // A broadcast: one record replaced, every other the very same.
        const i = r.int(records.length);
        records = records.map((t, j) => (j === i ? { ...t, status: r.pick(STATUSES), last_seen_at: iso(team.now()) } : t));
      }
      if (what !== 1) team.sync(records, ME);
      const keys = (rows: readonly { key: string }[]) => rows.map((row) => row.key);
      expect(keys(team.byStatus)).toEqual(keys(byStatus(team.rows)));
      expect(keys(team.active)).toEqual(keys(byStatus(team.rows.filter((row) => row.status !== "offline"))));
    }
  });

  it("a broadcast that moves no one keeps the list; one that moves a teammate moves that row alone", () => {
    const team = new Team(() => T0, new Map());
    const records = [mate(1), mate(2, { status: "away" }), mate(3, { status: "away" })];
    team.sync(records, ME);
    const rows = team.rows;
    const first = team.byStatus;
    expect(first.map((row) => row.user_id)).toEqual(["u1", "u2", "u3"]);

    const active = team.active;
    team.sync(records.map((t, i) => (i === 1 ? { ...t, away_reason: "lunch" } : t)), ME);
    expect(team.byStatus).toBe(first);
    expect(team.active).toBe(active);

    team.sync(records.map((t, i) => (i === 2 ? { ...t, status: "online" } : t)), ME);
    expect(team.rows).toBe(rows);
    expect(team.byStatus.map((row) => row.user_id)).toEqual(["u1", "u3", "u2"]);
    expect(new Set(team.byStatus)).toEqual(new Set(first));
  });
});

describe("Team: a snapshot read change by change equals the same snapshot read afresh", () => {
  const shown = (rows: readonly TeamRow[]) =>
    rows.map((row) => ({
      key: row.key,
      user_id: row.user_id,
      display_name: row.display_name,
      email: row.email,
      role: row.role,
      manual_status: row.manual_status,
      away_reason: row.away_reason,
      last_seen_at: row.last_seen_at,
      idle_since: row.idle_since,
      current: row.current,
      status: row.status,
    }));

  it.each([1, 2, 3])("over a random sequence of broadcasts and loads (seed %i), the member's own row anywhere", (seed) => {
    const r = random(seed);
    const seen = new Map<string, number>();
    const team = new Team(() => T0, seen);
    const own = (): TeammateSnapshot => mate(0, { user_id: ME });
    let boot = {
      user: { id: ME },
      team_snapshot: [own(), ...Array.from({ length: 30 }, (_, i) => mate(1 + i, { status: r.pick(STATUSES) }))],
    } as HeldSnapshot;
    team.sync(boot.team_snapshot ?? [], ME);
    for (let step = 0; step < 300; step++) {
      const rows = boot.team_snapshot ?? [];
      const what = r.int(12);
      if (what === 0) {
        // A load: fresh records, some gone, two swapped, one new, the member's row anywhere.
        const next = rows.filter((t) => t.user_id !== ME && r.int(8) !== 0).map((t) => ({ ...t }));
        const [a, b] = [r.int(next.length), r.int(next.length)];
        [next[a], next[b]] = [next[b] as TeammateSnapshot, next[a] as TeammateSnapshot];
        next.splice(r.int(next.length + 1), 0, own());
        next.splice(r.int(next.length + 1), 0, mate(100 + step, { last_seen_at: iso(T0 - r.int(200_000)) }));
        boot = { ...boot, team_snapshot: next };
      } else if (what === 1) {
        const user_id = r.pick(rows).user_id;
        boot = withTaskChange(boot, { user_id, title: `Task ${step}`, selected_at: iso(T0 - r.int(3_600_000)) } as never).boot;
      } else {
        const status = r.pick(["online", "meeting", "focus", "away", "offline"] as const);
        const msg = { user_id: r.pick(rows).user_id, status, away_reason: status === "away" && r.int(2) ? `r${step}` : null };
        boot = withPresenceChange(boot, msg, T0 + step, seen) ?? boot;
      }
      const before = new Map(team.rows.map((row) => [row.key, row]));
      team.sync(boot.team_snapshot ?? [], ME);
      const afresh = new Team(() => T0, new Map(seen));
      afresh.sync(boot.team_snapshot ?? [], ME);
      expect(shown(team.rows)).toEqual(shown(afresh.rows));
      expect(team.byStatus.map((row) => row.key)).toEqual(afresh.byStatus.map((row) => row.key));
      // A teammate still in the snapshot keeps its row.
      for (const row of team.rows) if (before.has(row.key)) expect(row).toBe(before.get(row.key));
    }
  });
});
