import { describe, expect, it } from "vitest";

import { PRESENCE_STALE_MS, byStatus, statusRank } from "../../src/lib/rules/presence";
import type { Teammate } from "../../src/lib/bridge/records";
import { StatusOrder, Team } from "../../src/lib/state/team.svelte";

const STATUSES = ["online", "meeting", "focus", "away", "offline", "busy"];
const T0 = Date.parse("2026-03-01T12:00:00.000Z");
const iso = (ms: number) => new Date(ms).toISOString();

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

describe("Team: the order by status follows readings and the clock", () => {
  const mate = (i: number, over: Partial<Teammate> = {}): Teammate => ({
    user_id: `u${i}`,
    display_name: `Mate ${i}`,
    email: `m${i}@example.com`,
    role: "member",
    status: "online",
    last_seen_at: iso(T0),
    ...over,
  });

  it("over a random sequence of broadcasts, loads and ticks, equals a sort of the rows as shown, with and without the offline ones", () => {
    const r = random(7);
    let now = $state(T0);
    const team = new Team(() => now, new Map());
    let records = Array.from({ length: 40 }, (_, i) => mate(i, { status: r.pick(STATUSES) }));
    team.sync(records);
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
      if (what !== 1) team.sync(records);
      const keys = (rows: readonly { key: string }[]) => rows.map((row) => row.key);
      expect(keys(team.byStatus)).toEqual(keys(byStatus(team.rows)));
      expect(keys(team.active)).toEqual(keys(byStatus(team.rows.filter((row) => row.status !== "offline"))));
    }
  });

  it("a broadcast that moves no one keeps the list; one that moves a teammate moves that row alone", () => {
    const team = new Team(() => T0, new Map());
    const records = [mate(1), mate(2, { status: "away" }), mate(3, { status: "away" })];
    team.sync(records);
    const rows = team.rows;
    const first = team.byStatus;
    expect(first.map((row) => row.user_id)).toEqual(["u1", "u2", "u3"]);

    const active = team.active;
    team.sync(records.map((t, i) => (i === 1 ? { ...t, away_reason: "lunch" } : t)));
    expect(team.byStatus).toBe(first);
    expect(team.active).toBe(active);

    team.sync(records.map((t, i) => (i === 2 ? { ...t, status: "online" } : t)));
    expect(team.rows).toBe(rows);
    expect(team.byStatus.map((row) => row.user_id)).toEqual(["u1", "u3", "u2"]);
    expect(new Set(team.byStatus)).toEqual(new Set(first));
  });
});
