import { describe, expect, it } from "vitest";
import {
  checkPresenceChange,
  checkTaskChange,
  realtimeEndpoint,
  refreshDelayMs,
  withPresenceChange,
  withTaskChange,
} from "../../src/lib/rules/broadcast";
import type { Bootstrap, TeammateSnapshot } from "../../src/lib/bridge/ipc.generated";

const NOW = Date.parse("2026-03-02T10:00:00.000Z");
const NOW_S = NOW / 1000;

describe("refreshDelayMs", () => {
  it.each([
    ["an hour ahead: 90 s before expiry", NOW_S + 3600, 3_510_000],
    ["the same token again: the floor", NOW_S + 100, 30_000],
    ["already expired: the floor", NOW_S - 500, 30_000],
    ["fraction of the current second dropped", NOW_S + 3600, 3_510_000],
    ["years ahead: what a timer holds", NOW_S + 10 * 365 * 86_400, 2 ** 31 - 1],
    ["missing", undefined, 30_000],
    ["null", null, 30_000],
    ["a text", String(NOW_S + 3600), 30_000],
    ["not a number", Number.NaN, 30_000],
    ["infinite", Number.POSITIVE_INFINITY, 30_000],
  ])("%s", (_name, expiresAt, expected) => {
    expect(refreshDelayMs(expiresAt, NOW + 999)).toBe(expected);
  });
});

describe("realtimeEndpoint", () => {
  it.each([
    ["https://abc.supabase.co", "wss://abc.supabase.co/realtime/v1"],
    ["https://abc.supabase.co/", "wss://abc.supabase.co/realtime/v1"],
    ["http://localhost:3000", "ws://localhost:3000/realtime/v1"],
  ])("%s", (url, expected) => {
    expect(realtimeEndpoint(url)).toBe(expected);
  });
});

describe("checkTaskChange", () => {
  const full = {
    user_id: "u2",
    title: "Fix login",
    provider: "jira",
    external_id: "10001",
    external_key: "QM-12",
    url: "https://x.example/QM-12",
    selected_at: "2026-03-02T09:00:00Z",
  };
  it("keeps every field of a full message", () => {
    expect(checkTaskChange(full)).toEqual({ ok: true, value: full });
  });
  it("reads missing and null fields as none", () => {
    expect(checkTaskChange({ user_id: "u2", title: null })).toEqual({
      ok: true,
      value: { user_id: "u2", title: null, provider: null, external_id: null, external_key: null, url: null, selected_at: null },
    });
  });
  it.each([
    ["not an object", "hello", "payload is not an object"],
    ["a list", [full], "payload is not an object"],
    ["no user", { ...full, user_id: undefined }, "user_id is not a text"],
    ["numeric user", { ...full, user_id: 7 }, "user_id is not a text"],
    ["numeric title", { ...full, title: 42 }, "title is not a text"],
    ["url as an object", { ...full, url: { href: "x" } }, "url is not a text"],
    ["selected_at as a number", { ...full, selected_at: 1 }, "selected_at is not a text"],
  ])("drops %s", (_name, payload, error) => {
    expect(checkTaskChange(payload)).toEqual({ ok: false, error });
  });
});

describe("checkPresenceChange", () => {
  it.each([
    ["away with a reason", { user_id: "u2", status: "away", away_reason: "Lunch" }, "away", "Lunch"],
    ["away without one", { user_id: "u2", status: "away" }, "away", null],
    ["a reason without away is none", { user_id: "u2", status: "online", away_reason: "Lunch" }, "online", null],
    ["offline", { user_id: "u2", status: "offline" }, "offline", null],
  ])("accepts %s", (_name, payload, status, reason) => {
    expect(checkPresenceChange(payload)).toEqual({ ok: true, value: { user_id: "u2", status, away_reason: reason } });
  });
  it.each([
    ["an unknown status", { user_id: "u2", status: "busy" }, "status is not a known status"],
    ["a missing status", { user_id: "u2" }, "status is not a known status"],
    ["a numeric reason", { user_id: "u2", status: "away", away_reason: 3 }, "away_reason is not a text"],
    ["an empty user", { user_id: "", status: "online" }, "user_id is not a text"],
    ["null", null, "payload is not an object"],
  ])("drops %s", (_name, payload, error) => {
    expect(checkPresenceChange(payload)).toEqual({ ok: false, error });
  });
});

const row = (user_id: string, extra: Partial<TeammateSnapshot> = {}): TeammateSnapshot => ({
  user_id,
  display_name: user_id,
  email: `${user_id}@x.example`,
  role: "member",
  status: "online",
  away_reason: null,
  last_seen_at: "2026-03-02T09:59:00.000Z",
  current: null,
  ...extra,
});

const snapshot = (rows: TeammateSnapshot[], current: Bootstrap["current"] = null): Bootstrap => ({
  user: { id: "me", display_name: "Me", email: "me@x.example" },
  team: { id: "t1", name: "T", slug: "t" },
  tasks: [],
  current,
  team_snapshot: rows,
  activity_today: { active_seconds: 0, idle_seconds: 0 },
});

const change = (user_id: string, title: string | null) => ({
  user_id,
  title,
  provider: "jira",
  external_id: "1",
  external_key: "QM-1",
  url: null,
  selected_at: "2026-03-02T09:30:00Z",
});

describe("withTaskChange", () => {
  const task = { provider: "jira", external_id: "1", external_key: "QM-1", title: "Do", url: null, selected_at: "2026-03-02T09:30:00Z" };
  it.each([
    ["a teammate's new task", snapshot([row("me"), row("u2")]), change("u2", "Do"), false, { me: null, u2: task }, null],
    ["a teammate's cleared task", snapshot([row("u2", { current: task })]), change("u2", ""), false, { u2: null }, null],
    ["the member's task, with a row", snapshot([row("me")]), change("me", "Do"), true, { me: task }, task],
    ["the member's task, without a row", snapshot([row("u2")]), change("me", "Do"), true, { u2: null }, task],
    ["the member's cleared task", snapshot([row("me", { current: task })], { ...task, active_seconds: 9, idle_seconds: 0 }), change("me", null), true, { me: null }, null],
    ["someone not in the snapshot", snapshot([row("u2")]), change("u9", "Do"), false, { u2: null }, null],
  ])("%s", (_name, boot, msg, self, currents, ownCurrent) => {
    const out = withTaskChange(boot, msg);
    expect(out.self).toBe(self);
    expect(Object.fromEntries(out.boot.team_snapshot.map((r) => [r.user_id, r.current ?? null]))).toEqual(currents);
    expect(out.boot.current ?? null).toEqual(self ? ownCurrent : boot.current);
    expect(out.boot).not.toBe(boot);
    expect(out.boot.team_snapshot).not.toBe(boot.team_snapshot);
  });
});

describe("withPresenceChange", () => {
  const presence = (user_id: string, status: "online" | "away" | "offline" | "meeting", away_reason: string | null = null) => ({
    user_id,
    status,
    away_reason,
  });

  it("replaces the row with the status, the reason and the time it was seen", () => {
    const boot = snapshot([row("u2")]);
    const seen = new Map<string, number>();
    const next = withPresenceChange(boot, presence("u2", "away", "Lunch"), NOW, seen);
    expect(next?.team_snapshot[0]).toMatchObject({ status: "away", away_reason: "Lunch", last_seen_at: "2026-03-02T10:00:00.000Z" });
    expect(boot.team_snapshot[0]?.status).toBe("online");
  });

  it("offline keeps the last time seen and remembers when it came; online again forgets it", () => {
    const seen = new Map<string, number>();
    const off = withPresenceChange(snapshot([row("u2")]), presence("u2", "offline"), NOW, seen);
    expect(off?.team_snapshot[0]).toMatchObject({ status: "offline", last_seen_at: "2026-03-02T09:59:00.000Z" });
    expect(seen.get("u2")).toBe(NOW);
    withPresenceChange(off!, presence("u2", "online"), NOW + 1, seen);
    expect(seen.has("u2")).toBe(false);
  });

  it("keeps the member's own row out of the offline bookkeeping", () => {
    const seen = new Map<string, number>();
    const next = withPresenceChange(snapshot([row("me")]), presence("me", "offline"), NOW, seen);
    expect(next?.team_snapshot[0]?.status).toBe("offline");
    expect(seen.size).toBe(0);
  });

  it.each([
    ["the same status", row("u2"), presence("u2", "online")],
    ["the same away reason", row("u2", { status: "away", away_reason: "Lunch" }), presence("u2", "away", "Lunch")],
    ["a missing reason read as none", row("u2", { status: "away", away_reason: undefined }), presence("u2", "away")],
  ])("changes nothing for %s", (_name, r, msg) => {
    expect(withPresenceChange(snapshot([r]), msg, NOW, new Map())).toBeNull();
  });

  it("replaces the row when only the away reason changed", () => {
    const next = withPresenceChange(snapshot([row("u2", { status: "away", away_reason: "Lunch" })]), presence("u2", "away", "Call"), NOW, new Map());
    expect(next?.team_snapshot[0]?.away_reason).toBe("Call");
  });

  it("leaves a snapshot without the user alone and notes no offline", () => {
    const seen = new Map<string, number>();
    expect(withPresenceChange(snapshot([row("u2")]), presence("u9", "offline"), NOW, seen)).toBeNull();
    expect(seen.size).toBe(0);
  });
});
