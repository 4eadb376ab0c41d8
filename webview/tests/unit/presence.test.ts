import { describe, expect, it } from "vitest";
import {
  PRESENCE_STALE_MS,
  byStatus,
  cutAwayReason,
  isSessionEnded,
  manualStatusOf,
  normalizeBootstrapSnapshot,
  normalizeTeammatePresence,
  ownBeatsLate,
  ownRow,
  presenceStatusFromManual,
  serviceTimeAt,
  snapshotCurrent,
  snapshotTime,
  statusLabel,
  statusRank,
} from "../../src/lib/rules/presence";
import type { Bootstrap, TeammateSnapshot } from "../../src/lib/bridge/ipc.generated";

const NOW = Date.parse("2026-03-01T12:00:00.000Z");
const iso = (ms: number) => new Date(ms).toISOString();

const row = (over: Partial<TeammateSnapshot> = {}): TeammateSnapshot => ({
  user_id: "u2",
  display_name: "Bea",
  email: "bea@example.com",
  role: "member",
  status: "online",
  ...over,
});

describe("staleness", () => {
  it.each([
    ["seen exactly at the limit", "online", iso(NOW - PRESENCE_STALE_MS), "online"],
    ["seen one ms past the limit", "online", iso(NOW - PRESENCE_STALE_MS - 1), "offline"],
    ["focus past the limit", "focus", iso(NOW - 200_000), "offline"],
    ["never seen", "online", undefined, "online"],
    ["unparsable last seen", "away", "not a time", "away"],
    ["seen in the future", "meeting", iso(NOW + 5_000), "meeting"],
    ["already offline", "offline", iso(NOW - 10 * PRESENCE_STALE_MS), "offline"],
  ])("%s", (_name, status, last_seen_at, shown) => {
    const t = row({ status, last_seen_at });
    const out = normalizeTeammatePresence(t, NOW, new Map());
    expect(out.status).toBe(shown);
    expect(t.status).toBe(status); // the input row is left as it was
  });

  it("a broadcast's offline holds until the teammate is seen after it", () => {
    const seen = new Map([["u2", NOW - 1_000]]);
    expect(normalizeTeammatePresence(row({ last_seen_at: iso(NOW - 1_000) }), NOW, seen).status).toBe("offline");
    expect(normalizeTeammatePresence(row({ last_seen_at: undefined }), NOW, seen).status).toBe("offline");
    expect(seen.has("u2")).toBe(true);
    expect(normalizeTeammatePresence(row({ last_seen_at: iso(NOW - 999) }), NOW, seen).status).toBe("online");
    expect(seen.has("u2")).toBe(false);
  });

  it("an offline row keeps the broadcast's entry", () => {
    const seen = new Map([["u2", NOW - 1_000]]);
    normalizeTeammatePresence(row({ status: "offline", last_seen_at: iso(NOW) }), NOW, seen);
    expect(seen.has("u2")).toBe(true);
  });

  it("normalising a snapshot builds a new list and leaves the raw one alone", () => {
    const raw: Bootstrap = {
      tasks: [],
      team_snapshot: [row({ last_seen_at: iso(NOW - PRESENCE_STALE_MS - 1) }), row({ user_id: "u3" })],
      activity_today: { active_seconds: 0, idle_seconds: 0 },
    };
    const out = normalizeBootstrapSnapshot(raw, NOW, new Map());
    expect(out.team_snapshot).not.toBe(raw.team_snapshot);
    expect(out.team_snapshot.map((t) => t.status)).toEqual(["offline", "online"]);
    expect(raw.team_snapshot[0]?.status).toBe("online");
  });
});

describe("the service's time", () => {
  // The member's clock three hours fast: the snapshot arrived at its NOW, made at the service's S.
  const S = NOW - 3 * 3_600_000;
  const fresh = snapshotTime(new Date(S).toUTCString(), NOW);

  it("a snapshot is made at the reply's Date, or at its arrival without one", () => {
    expect(fresh).toEqual({ servedMs: S, arrivedMs: NOW });
    expect(snapshotTime(undefined, NOW)).toEqual({ servedMs: NOW, arrivedMs: NOW });
    expect(snapshotTime("not a date", NOW)).toEqual({ servedMs: NOW, arrivedMs: NOW });
  });

  it.each([
    ["at arrival", fresh, NOW, S, true],
    ["the view clock's time since arrival is added", fresh, NOW + 30_000, S + 30_000, true],
    ["a view clock not yet at the arrival counts from where it is", fresh, NOW - 5_000, S - 5_000, true],
    ["90 s without a renewal is still current", fresh, NOW + 90_000, S + 90_000, true],
    ["past it, the snapshot's own time", fresh, NOW + 90_001, S, false],
    ["after a failed renewal, the snapshot's own time", { ...fresh, failedMs: NOW + 20_000 }, NOW + 30_000, S, false],
  ] as const)("%s", (_, t, n, service, current) => {
    expect(serviceTimeAt(t, n)).toBe(service);
    expect(snapshotCurrent(t, n)).toBe(current);
  });

  it("a teammate seen 10 s before the service made the snapshot is online at any clock of the member's", () => {
    const mate = row({ last_seen_at: iso(S - 10_000) });
    expect(normalizeTeammatePresence(mate, serviceTimeAt(fresh, NOW), new Map()).status).toBe("online");
    // The rule itself is the same: 90,001 ms after the last beat, offline.
    expect(normalizeTeammatePresence(mate, serviceTimeAt(fresh, NOW + 80_001), new Map()).status).toBe("offline");
  });

  it.each([
    ["seen at the snapshot", S, true, false],
    ["seen 90 s before it", S - 90_000, true, false],
    ["seen longer ago: the beats are not getting through", S - 90_001, true, true],
    ["no time of its own", null, true, false],
    ["a snapshot that cannot be renewed", S, false, true],
  ] as const)("own beats late: %s", (_, seen, current, late) => {
    expect(ownBeatsLate(row({ last_seen_at: seen === null ? null : iso(seen) }), current, S)).toBe(late);
  });
});

describe("status order", () => {
  it.each([
    ["online", 0],
    ["meeting", 1],
    ["focus", 2],
    ["away", 3],
    ["offline", 4],
    ["busy", 5],
    ["Online", 5],
    ["", 5],
    ["toString", 5],
    [undefined, 5],
  ])("%j ranks %i", (status, rank) => {
    expect(statusRank(status)).toBe(rank);
  });

  it("sorts by rank and keeps the order of equal ranks", () => {
    const rows = [
      { id: 1, status: "offline" },
      { id: 2, status: "away" },
      { id: 3, status: "online" },
      { id: 4, status: "weird" },
      { id: 5, status: "online" },
      { id: 6, status: "focus" },
      { id: 7, status: "meeting" },
      { id: 8, status: "offline" },
    ];
    expect(byStatus(rows).map((r) => r.id)).toEqual([3, 5, 7, 6, 2, 1, 8, 4]);
  });
});

describe("own row and status", () => {
  it("finds the member's row by the user's id", () => {
    const b: Bootstrap = { user: { id: "u1", display_name: "A", email: "a@x" }, tasks: [],
      team_snapshot: [row(), row({ user_id: "u1" })],
      activity_today: { active_seconds: 0, idle_seconds: 0 },
    };
    expect(ownRow(b)?.user_id).toBe("u1");
    expect(ownRow({ ...b, user: null })).toBeUndefined();
    expect(ownRow({ ...b, team_snapshot: [row()] })).toBeUndefined();
  });

  it.each([
    ["focus", "focus"],
    ["away", "away"],
    ["meeting", "meeting"],
    ["busy", null],
    ["Focus", null],
    [null, null],
  ])("manual status %j is %j", (value, manual) => {
    expect(manualStatusOf(value)).toBe(manual);
  });

  it.each([
    ["focus", false, "focus"],
    ["meeting", true, "meeting"],
    ["away", true, "away"],
    [null, true, "online"],
    [null, false, "offline"],
  ] as const)("manual %j, online %j: %s", (manual, online, status) => {
    expect(presenceStatusFromManual(manual, online)).toBe(status);
  });

  it("cuts an away reason to 80 code units", () => {
    expect(cutAwayReason("x".repeat(100))).toBe("x".repeat(80));
    expect(cutAwayReason("Lunch")).toBe("Lunch");
  });
});

describe("end of the session", () => {
  it.each([
    ["session_expired", true],
    ["refresh failed: session_expired (401)", true],
    ["not signed in", true],
    ["not paired", true],
    ["Session_Expired", false],
    ["Not signed in", false],
    ["network unreachable", false],
    ["", false],
  ])("%j: %j", (text, ended) => {
    expect(isSessionEnded(text)).toBe(ended);
  });
});

describe("status label", () => {
  const t = {
    teammateInMeeting: "In a meeting",
    teammateFocusing: "Focusing",
    awayReasonPrefix: "Away ·",
    teammateStatusAway: "Away",
    teammateStatusOffline: "Offline",
    online: "Online",
  };
  it.each([
    ["away", "Lunch", "Away · Lunch"],
    ["away", "", "Away"],
    ["away", null, "Away"],
    ["meeting", "Lunch", "In a meeting"],
    ["focus", null, "Focusing"],
    ["offline", null, "Offline"],
    ["online", null, "Online"],
    ["busy", null, "Online"],
  ])("%s with %j reads %j", (status, reason, label) => {
    expect(statusLabel(status, reason, t)).toBe(label);
  });
});
