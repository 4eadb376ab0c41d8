import { describe, expect, it } from "vitest";
import type { CurrentTask, TaskSearchResult, TeammateTask } from "../../src/lib/bridge/ipc.generated";
import { assignedExtras, currentTaskKey, movedRow, notYours, pickAction, rowKey, stopChoiceOf } from "../../src/lib/rules/search";

const hit = (over: Partial<TaskSearchResult> = {}): TaskSearchResult => ({
  provider: "jira",
  external_id: "10042",
  external_key: "QM-42",
  title: "Fix the login",
  url: "https://example.atlassian.net/browse/QM-42",
  source: "live",
  assigned_to_me: false,
  ...over,
});

describe("picking a hit", () => {
  it.each([
    ["a task row, not assigned", hit({ id: "t1", source: "cache" }), "select"],
    ["a task row, assigned", hit({ id: "t1", assigned_to_me: true }), "select"],
    ["a live hit of the member's", hit({ assigned_to_me: true }), "import"],
    ["a live hit of somebody else's", hit(), "ask"],
    ["an empty id is no row", hit({ id: "" }), "ask"],
  ])("%s: %s", (_name, h, kind) => {
    expect(pickAction(h).kind).toBe(kind);
  });

  it("selects by the row's own fields only", () => {
    expect(pickAction(hit({ id: "t1", status: "To do", integration_id: "i1" }))).toEqual({
      kind: "select",
      task: { id: "t1", provider: "jira", external_id: "10042", external_key: "QM-42", title: "Fix the login", url: "https://example.atlassian.net/browse/QM-42" },
    });
  });

  it.each([
    [hit({ id: "t1" }), "t1"],
    [hit(), "jira:10042"],
    [hit({ id: null }), "jira:10042"],
  ])("row key %#", (h, key) => {
    expect(rowKey(h)).toBe(key);
  });

  it.each([
    [hit(), true],
    [hit({ assigned_to_me: true }), false],
    [hit({ provider: "manual" }), false],
  ])("not yours %#", (h, shown) => {
    expect(notYours(h)).toBe(shown);
  });
});

describe("assigned extras", () => {
  const tasks = Array.from({ length: 10 }, (_, i) => ({ id: `t${i}`, provider: "jira", external_id: `${i}` }));
  const suggested = [tasks[1], tasks[4]].map((t) => ({ ...t!, title: "x", reason: "assigned" }));

  it.each([
    ["tray", 8, ["t0", "t2", "t3", "t5", "t6", "t7", "t8", "t9"]],
    ["widget", 5, ["t0", "t2", "t3", "t5", "t6"]],
  ])("%s shows %i", (_view, limit, ids) => {
    expect(assignedExtras(tasks, suggested, limit).map((t) => t.id)).toEqual(ids);
  });

  it("all of them while suggestions are not loaded, none when all are suggested", () => {
    expect(assignedExtras(tasks.slice(0, 3), undefined, 8)).toHaveLength(3);
    const all = tasks.map((t) => ({ ...t, title: "x", reason: "assigned" }));
    expect(assignedExtras(tasks, all, 8)).toEqual([]);
  });
});

describe("current task key", () => {
  it.each([
    [undefined, undefined],
    [{ title: "" }, undefined],
    [{ title: "T", provider: "jira", external_id: "1", external_key: "K-1" }, "jira:1"],
    [{ title: "T", provider: "jira", external_key: "K-1" }, "jira:K-1"],
    [{ title: "T" }, ":T"],
  ] as [CurrentTask | undefined, string | undefined][])("%j", (cur, key) => {
    expect(currentTaskKey(cur)).toBe(key);
  });
});

describe("stop choice", () => {
  const jira: TeammateTask = { provider: "jira", external_key: "QM-42", title: "Fix" };
  it.each([
    ["both statuses", { jira: { onStop: "Paused" }, currentPrevStatus: "To do" }, jira, { prevStatus: "To do", stopStatus: "Paused", taskKey: "QM-42" }],
    ["stop status only", { jira: { onStop: "Paused" } }, jira, { prevStatus: undefined, stopStatus: "Paused", taskKey: "QM-42" }],
    ["the other tracker's status is not used", { linear: { onStop: "Paused" } }, jira, undefined],
    ["empty texts", { jira: { onStop: "" }, currentPrevStatus: "" }, jira, undefined],
    ["no key", { currentPrevStatus: "Doing" }, { provider: "linear", title: "T" }, { prevStatus: "Doing", stopStatus: undefined, taskKey: undefined }],
    ["not a tracker with statuses", { currentPrevStatus: "Doing" }, { provider: "manual", title: "T" }, undefined],
    ["no settings", null, jira, undefined],
  ] as const)("%s", (_name, config, cur, choice) => {
    expect(stopChoiceOf(config, cur)).toEqual(choice);
  });
});

describe("the picker's current row after an arrow key", () => {
  it.each([
    ["down from none: the first", undefined, 3, "ArrowDown", 0],
    ["up from none: the last", undefined, 3, "ArrowUp", 2],
    ["down in the middle", 1, 3, "ArrowDown", 2],
    ["down at the last holds", 2, 3, "ArrowDown", 2],
    ["up at the first holds", 0, 3, "ArrowUp", 0],
    ["a row past a list that shrank: from the end", 5, 3, "ArrowUp", 2],
    ["no rows: none", 0, 0, "ArrowDown", undefined],
  ] as const)("%s", (_, current, count, key, expected) => {
    expect(movedRow(current, count, key)).toBe(expected);
  });
});
