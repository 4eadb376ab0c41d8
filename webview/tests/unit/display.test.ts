import { describe, expect, it } from "vitest";
import { activeShare, elapsedMinutes, firstName, fmtDuration, fmtElapsed, initials, occurrenceKeys } from "../../src/lib/rules/display";

const NOW = Date.parse("2026-03-01T12:00:00.000Z");
const ago = (ms: number) => new Date(NOW - ms).toISOString();

describe("fmtElapsed", () => {
  it.each([
    ["missing", undefined, ""],
    ["unparsable", "yesterday-ish", ""],
    ["59.999 s ago", ago(59_999), "just now"],
    ["in the future", ago(-120_000), "just now"],
    ["exactly a minute ago", ago(60_000), "1m"],
    ["59 minutes ago", ago(59 * 60_000 + 59_999), "59m"],
    ["an hour ago", ago(3_600_000), "1h 0m"],
    ["23h 59m ago", ago((23 * 60 + 59) * 60_000), "23h 59m"],
    ["a day ago", ago(24 * 3_600_000), "1d"],
    ["49 hours ago", ago(49 * 3_600_000), "2d"],
  ])("%s", (_name, iso, text) => {
    expect(fmtElapsed(iso, NOW, "just now")).toBe(text);
  });

  it("whole minutes, rounded down, never below 0", () => {
    expect(elapsedMinutes(ago(119_999), NOW)).toBe(1);
    expect(elapsedMinutes(ago(-5_000), NOW)).toBe(0);
    expect(elapsedMinutes(null, NOW)).toBeUndefined();
  });
});

describe("fmtDuration", () => {
  it.each([
    [0, "<1m"],
    [59, "<1m"],
    [60, "1m"],
    [3_599, "59m"],
    [3_600, "1h 0m"],
    [5_400, "1h 30m"],
    [86_399, "23h 59m"],
    [86_400, "1d 0h"],
    [90_000, "1d 1h"],
  ])("%i s is %s", (seconds, text) => {
    expect(fmtDuration(seconds)).toBe(text);
  });
});

describe("initials", () => {
  it.each([
    [undefined, "?"],
    ["", "?"],
    ["   \t ", "?"],
    ["ana", "AN"],
    ["A", "A"],
    ["  maria  da   silva ", "MS"],
    ["jo ann", "JA"],
    ["élodie durand", "ÉD"],
  ])("%j gives %s", (name, text) => {
    expect(initials(name)).toBe(text);
  });
});

describe("activeShare", () => {
  it.each([
    [0, 0, 0],
    [1, 0, 100],
    [1, 1, 50],
    [1, 2, 33],
    [2, 1, 67],
    [1, 7, 13], // 12.5 rounds up
    [3, 997, 0],
  ])("%i active, %i idle: %i %%", (active, idle, share) => {
    expect(activeShare(active, idle)).toBe(share);
  });
});

describe("firstName", () => {
  it.each([
    ["Ana Souza", "Ana"],
    ["Ana", "Ana"],
    ["Ana\tSouza", "Ana\tSouza"],
    ["", ""],
  ])("%j gives %j", (name, first) => {
    expect(firstName(name)).toBe(first);
  });
});

describe("occurrenceKeys", () => {
  it.each([
    ["distinct ids", ["a", "b"], ["1:a", "1:b"]],
    ["a repeated id", ["a", "b", "a", "a"], ["1:a", "1:b", "2:a", "3:a"]],
    ["ids that look like keys", ["a", "a", "2:a", "1:2:a"], ["1:a", "2:a", "1:2:a", "1:1:2:a"]],
    ["none", [], []],
  ])("%s", (_name, ids, keys) => {
    const got = occurrenceKeys(ids);
    expect(got).toEqual(keys);
    expect(new Set(got).size).toBe(got.length);
  });
});
