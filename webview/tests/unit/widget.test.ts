import { describe, expect, it } from "vitest";
import type { TeammateSnapshot } from "../../src/lib/bridge/ipc.generated";
import {
  MIN_H,
  edgeResize,
  logicalResize,
  physicalResize,
  targetHeight,
  teamSummary,
} from "../../src/routes/widget/rules";
import { othersOf } from "../../src/lib/rules/presence";

describe("targetHeight", () => {
  it.each([
    ["collapsed, whatever the content", false, 300, MIN_H],
    ["open, content rounded up", true, 180.2, 181],
    ["open, content smaller than the pill", true, 30, MIN_H],
    ["open, no pill yet", true, undefined, MIN_H],
  ])("%s", (_name, expanded, content, expected) => {
    expect(targetHeight(expanded, content)).toBe(expected);
  });
});

describe("physicalResize (Windows)", () => {
  it.each([
    ["collapse at 150 %", 42, 1.5, { width: 780, height: 300 }, { width: 780, height: 63 }],
    ["already that size: nothing", 42, 1.5, { width: 780, height: 63 }, null],
    ["too narrow: raised to the minimum", 42, 1.25, { width: 300, height: 53 }, { width: 400, height: 53 }],
    ["grow at 100 %", 200, 1, { width: 520, height: 42 }, { width: 520, height: 200 }],
  ])("%s", (_name, target, scale, inner, expected) => {
    expect(physicalResize(target, scale, inner)).toEqual(expected);
  });
});

describe("logicalResize (elsewhere)", () => {
  it.each([
    ["width kept from the outer size", 181, 2, { width: 1040, height: 84 }, { width: 520, height: 181 }],
    ["width rounded", 42, 1.5, { width: 781, height: 63 }, { width: 521, height: 42 }],
    ["never below the minimum", 42, 1, { width: 200, height: 42 }, { width: 320, height: 42 }],
  ])("%s", (_name, target, scale, outer, expected) => {
    expect(logicalResize(target, scale, outer)).toEqual(expected);
  });
});

describe("edgeResize", () => {
  const start = { width: 400, height: 42, x: 100, y: 50 };
  it.each([
    ["left handle 50 px right", "West", 50, 0, { width: 350, height: 42, x: 150, y: 50, moves: true }],
    ["left handle 200 px right: stops at the minimum", "West", 200, 0, { width: 320, height: 42, x: 180, y: 50, moves: true }],
    ["left handle 30 px left", "West", -30, 7, { width: 430, height: 42, x: 70, y: 50, moves: true }],
    ["right handle 60 px right", "East", 60, 0, { width: 460, height: 42, x: 100, y: 50, moves: false }],
    ["right handle 500 px left: the minimum, in place", "East", -500, 0, { width: 320, height: 42, x: 100, y: 50, moves: false }],
    ["a sideways drag keeps the height of the press", "East", 10, 90, { width: 410, height: 42, x: 100, y: 50, moves: false }],
    ["fractions rounded", "West", 10.4, 0, { width: 390, height: 42, x: 110, y: 50, moves: true }],
    ["north edge up", "North", 0, -20, { width: 400, height: 62, x: 100, y: 30, moves: true }],
    ["north edge down past the minimum", "North", 0, 30, { width: 400, height: 42, x: 100, y: 50, moves: true }],
    ["south-east corner", "SouthEast", 5, 8, { width: 405, height: 50, x: 100, y: 50, moves: false }],
  ] as const)("%s", (_name, dir, dx, dy, expected) => {
    expect(edgeResize(dir, start, dx, dy)).toEqual(expected);
  });
});

const mate = (user_id: string, status: string): TeammateSnapshot => ({ user_id, display_name: user_id, email: "", role: "member", status });

describe("teamSummary", () => {
  it("five teammates, two offline: four dots in snapshot order, the active ones as given, the count of all", () => {
    const rows = [mate("a", "away"), mate("b", "offline"), mate("c", "meeting"), mate("d", "offline"), mate("e", "online")];
    const active = [rows[4]!, rows[2]!, rows[0]!];
    const s = teamSummary(rows, active);
    expect(s.dots).toEqual(["away", "offline", "meeting", "offline"]);
    expect(s.active).toBe(active);
    expect(s.total).toBe(5);
    expect(teamSummary(rows, active, 2).dots).toEqual(["away", "offline"]);
  });
  it("no teammates", () => {
    expect(teamSummary([], [])).toEqual({ dots: [], active: [], total: 0 });
  });
});

describe("othersOf", () => {
  const rows = [mate("me", "online"), mate("u2", "online")];
  it.each([
    ["drops the member's own row", rows, "me", ["u2"]],
    ["no user: none", rows, undefined, []],
    ["no rows: none", undefined, "me", []],
  ] as const)("%s", (_name, r, id, expected) => {
    expect(othersOf(r, id).map((t) => t.user_id)).toEqual(expected);
  });
});
