import { describe, expect, it } from "vitest";
import {
  EMAIL_MAX,
  ID_MAX,
  KEY_MAX,
  NAME_MAX,
  OTHER_MAX,
  STANDUP_MAX,
  TITLE_MAX,
  URL_MAX,
  bounded,
  cutText,
} from "../../src/lib/bridge/bounds";
import { checkPresenceChange, checkTaskChange } from "../../src/lib/rules/broadcast";
import { AWAY_REASON_MAX } from "../../src/lib/rules/presence";

const long = (n: number, ch = "x") => ch.repeat(n);
const EMOJI = "\u{1F600}";

describe("cutText", () => {
  it.each([
    ["within the bound: unchanged", "abc", 3, "abc"],
    ["empty", "", 3, ""],
    ["one over: the last place is the ellipsis", "abcd", 3, "ab\u2026"],
    ["a pair across the cut is left out whole", `a${EMOJI}bc`, 3, "a\u2026"],
    ["a pair before the cut stays", `${EMOJI}bcd`, 4, `${EMOJI}b\u2026`],
  ])("%s", (_name, text, max, expected) => {
    expect(cutText(text, max)).toBe(expected);
  });

  it("never exceeds the bound, whatever the length", () => {
    for (const n of [TITLE_MAX + 1, 1024 * 1024]) expect(cutText(long(n), TITLE_MAX)).toHaveLength(TITLE_MAX);
  });
});

describe("bounded", () => {
  const mate = (extra: Record<string, unknown> = {}) => ({
    user_id: "u2",
    display_name: "Ugo",
    email: "ugo@example.test",
    role: "member",
    status: "online",
    away_reason: null,
    last_seen_at: "2026-03-02T09:59:00.000Z",
    current: { provider: "jira", external_id: "1", external_key: "QM-1", title: "Fix", url: "https://x.example/1", selected_at: null },
    ...extra,
  });
  const snapshot = (extra: Record<string, unknown> = {}) => ({
    user: { id: "me", display_name: "Mia", email: "mia@example.test", locale: "en" },
    role: "member",
    team: { id: "t1", name: "Team", slug: "team" },
    tasks: [{ id: "k1", provider: "jira", external_id: "1", title: "Fix" }],
    current: null,
    team_snapshot: [mate()],
    activity_today: { active_seconds: 600, idle_seconds: 60 },
    ...extra,
  });

  it("keeps an answer within its bounds as it was", () => {
    expect(bounded(snapshot())).toEqual(snapshot());
    expect(bounded([1, "two", null, true])).toEqual([1, "two", null, true]);
    expect(bounded(null)).toBeNull();
  });

  it.each([
    ["a task title", (t: string) => snapshot({ current: { provider: "manual", title: t } }), (b: any) => b.current.title, TITLE_MAX],
    ["a teammate's task title", (t: string) => snapshot({ team_snapshot: [mate({ current: { title: t } })] }), (b: any) => b.team_snapshot[0].current.title, TITLE_MAX],
    ["a display name", (t: string) => snapshot({ team_snapshot: [mate({ display_name: t })] }), (b: any) => b.team_snapshot[0].display_name, NAME_MAX],
    ["an e-mail address", (t: string) => snapshot({ team_snapshot: [mate({ email: t })] }), (b: any) => b.team_snapshot[0].email, EMAIL_MAX],
    ["an away reason", (t: string) => snapshot({ team_snapshot: [mate({ away_reason: t })] }), (b: any) => b.team_snapshot[0].away_reason, AWAY_REASON_MAX],
    ["an issue key", (t: string) => snapshot({ tasks: [{ id: "k1", external_key: t }] }), (b: any) => b.tasks[0].external_key, KEY_MAX],
    ["a team name", (t: string) => snapshot({ team: { id: "t1", name: t, slug: "team" } }), (b: any) => b.team.name, NAME_MAX],
    ["a field nobody names", (t: string) => snapshot({ motto: t }), (b: any) => b.motto, OTHER_MAX],
    ["a stand-up field", (t: string) => ({ day: "2026-03-02", saved: { yesterday: t, today: "", blockers: "" } }), (b: any) => b.saved.yesterday, STANDUP_MAX],
  ])("cuts %s to its bound", (_name, build, read, max) => {
    const text = long(1024 * 1024);
    const out = read(bounded(build(text)));
    expect(out).toHaveLength(max);
    expect(out.endsWith("\u2026")).toBe(true);
    // Exactly at the bound nothing changes.
    expect(read(bounded(build(long(max))))).toBe(long(max));
  });

  it.each([
    ["a link", (t: string) => snapshot({ current: { title: "Fix", url: t } }), (b: any) => b.current.url, URL_MAX],
    ["an instant", (t: string) => snapshot({ team_snapshot: [mate({ last_seen_at: t })] }), (b: any) => b.team_snapshot[0].last_seen_at, 40],
    ["a team slug", (t: string) => snapshot({ team: { id: "t1", name: "Team", slug: t } }), (b: any) => b.team.slug, 64],
  ])("drops %s that a cut would turn into another", (_name, build, read, max) => {
    expect(read(bounded(build(long(max + 1))))).toBeNull();
    expect(read(bounded(build(long(max))))).toBe(long(max));
  });

  it("changes the records a bound cuts in a copy, leaving the answer it was given and the other records as they were", () => {
    const given = snapshot({ team_snapshot: [mate({ user_id: "u2" }), mate({ user_id: "u3", display_name: long(NAME_MAX + 5) }), mate({ user_id: "u4" })] });
    const b = bounded(given) as any;
    expect(b.team_snapshot[1].display_name).toHaveLength(NAME_MAX);
    expect(given.team_snapshot[1]!.display_name).toHaveLength(NAME_MAX + 5);
    expect(b.team_snapshot[0]).toBe(given.team_snapshot[0]);
    expect(b.team_snapshot[2]).toBe(given.team_snapshot[2]);
    expect(b.team_snapshot[1].current).toBe(given.team_snapshot[1]!.current);
    expect(b.user).toBe(given.user);
  });

  it("leaves out a listed record whose id is too long, and empties a single one", () => {
    const id = long(ID_MAX + 1);
    const b = bounded(
      snapshot({
        team_snapshot: [mate({ user_id: id }), mate({ user_id: "u3" })],
        tasks: [{ id: "k1", external_id: id }, { id: "k2" }],
        user: { id, display_name: "Mia" },
      }),
    ) as any;
    expect(b.team_snapshot.map((r: any) => r.user_id)).toEqual(["u3"]);
    expect(b.tasks).toEqual([{ id: "k2" }]);
    expect(b.user).toBeNull();
    expect(bounded({ id })).toBeNull();
    expect(bounded([mate({ user_id: long(ID_MAX) })])).toHaveLength(1);
  });

  it("keeps a key named like the prototype as a plain key", () => {
    const b = bounded(JSON.parse('{"__proto__": {"polluted": "yes"}, "title": "t"}')) as Record<string, unknown>;
    expect(Object.getPrototypeOf(b)).toBe(Object.prototype);
    expect((b as { polluted?: string }).polluted).toBeUndefined();
    expect(Object.hasOwn(b, "__proto__")).toBe(true);
  });
});

describe("channel messages within their bounds", () => {
  it("cuts the texts a member reads and drops a link too long to open", () => {
    const checked = checkTaskChange({
      user_id: "u2",
      title: long(1024 * 1024),
      external_key: long(KEY_MAX + 5),
      url: `https://x.example/${long(URL_MAX)}`,
      selected_at: long(41),
    });
    expect(checked.ok).toBe(true);
    if (!checked.ok) return;
    expect(checked.value.title).toHaveLength(TITLE_MAX);
    expect(checked.value.external_key).toHaveLength(KEY_MAX);
    expect(checked.value.url).toBeNull();
    expect(checked.value.selected_at).toBeNull();
    const away = checkPresenceChange({ user_id: "u2", status: "away", away_reason: long(AWAY_REASON_MAX * 100) });
    expect(away.ok && away.value.away_reason).toHaveLength(AWAY_REASON_MAX);
  });

  it.each([
    ["a task change for a user id too long", () => checkTaskChange({ user_id: long(ID_MAX + 1), title: "t" }), "user_id is too long"],
    ["a task change with a task id too long", () => checkTaskChange({ user_id: "u2", external_id: long(ID_MAX + 1) }), "external_id is too long"],
    ["a presence change for a user id too long", () => checkPresenceChange({ user_id: long(ID_MAX + 1), status: "online" }), "user_id is too long"],
  ])("drops %s", (_name, check, error) => {
    expect(check()).toEqual({ ok: false, error });
  });
});
