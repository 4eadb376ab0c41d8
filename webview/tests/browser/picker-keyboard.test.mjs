// The task picker from the keyboard, in both views: the focus goes into the search field when it
// opens and back to its button when it closes; the arrow keys move a visible current row, which
// Enter takes.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { answers, bootstrap, NOW, signedIn, snapshot, T0 } from "./fixtures.mjs";
import { suite, until } from "./harness.mjs";

let s;
before(async () => (s = await suite()));
after(() => s.close());

const hit = (n, over = {}) => ({
  id: `t${n}`,
  provider: "jira",
  external_id: `1004${n}`,
  external_key: `QM-4${n}`,
  title: `Task number ${n}`,
  url: null,
  status: "To do",
  source: "db",
  assigned_to_me: true,
  integration_id: "int-1",
  ...over,
});
const HITS = { tasks: [hit(1), hit(2), hit(3)], partial: false };
const SUGGESTED = [1, 2].map((n) => ({ ...hit(n), title: `Suggested ${n}`, reason: "assigned" }));

const views = [
  {
    name: "tray",
    open: (extra) =>
      s.open({
        clock: { time: NOW, paused: true },
        answers: signedIn({ fetch_bootstrap: bootstrap(), list_suggested_tasks: SUGGESTED, search_tasks: HITS, select_task: null, ...extra }),
      }),
  },
  {
    name: "widget",
    open: (extra) =>
      s.open({
        path: "/widget/compact",
        viewport: { width: 520, height: 400 },
        clock: { time: T0, paused: true },
        answers: answers(snapshot(), { list_suggested_tasks: SUGGESTED, search_tasks: HITS, select_task: null, ...extra }),
      }),
  },
];

const focusedName = (page) =>
  page.evaluate(() => document.activeElement?.getAttribute("aria-label") ?? document.activeElement?.textContent?.trim() ?? null);
/** Whether the row of this name is the one current row (or, for null, that none is). */
const assertCurrent = async (page, name, message) => {
  const current = page.locator('[aria-current="true"]');
  if (name === null) return assert.equal(await current.count(), 0, message);
  assert.equal(await current.count(), 1, message);
  assert.equal(await page.getByRole("button", { name }).getAttribute("aria-current"), "true", message);
};

for (const view of views) {
  describe(`the picker from the keyboard, ${view.name}`, () => {
    it("opening puts the focus in the search field, so typing searches; closing gives it back to the button", async () => {
      const fake = await view.open();
      const { page } = fake;
      const button = page.getByRole("button", { name: "Pick a task" });
      await button.focus();
      await page.keyboard.press("Enter");
      const input = page.getByRole("textbox", { name: "Search tasks" });
      await input.waitFor();
      await until(async () => assert.equal(await focusedName(page), "Search tasks"));
      await page.keyboard.type("Task");
      assert.equal(await input.inputValue(), "Task");
      await page.clock.runFor(250);
      await fake.waitForCall("search_tasks");
      // Closed by its button, pressed from the keyboard: the focus is on the button again.
      await button.focus();
      await page.keyboard.press("Enter");
      await input.waitFor({ state: "detached" });
      assert.equal(await focusedName(page), "Pick a task");
      await page.context().close();
    });

    it("the arrows move a visible current row through the hits and the create row; Enter takes it", async () => {
      const fake = await view.open();
      const { page } = fake;
      await page.getByRole("button", { name: "Pick a task" }).click();
      const input = page.getByRole("textbox", { name: "Search tasks" });
      await input.fill("Task");
      await page.clock.runFor(250);
      await page.getByRole("button", { name: "Task number 3" }).waitFor();
      // The top hit is the current row from the start: Enter would take it.
      await assertCurrent(page, "Task number 1");
      const steps = [
        ["ArrowDown", "Task number 2"],
        ["ArrowDown", "Task number 3"],
        ["ArrowDown", "Create “Task”"],
        ["ArrowDown", "Create “Task”"],
        ["ArrowUp", "Task number 3"],
        ["ArrowUp", "Task number 2"],
      ];
      for (const [key, row] of steps) {
        await input.press(key);
        await assertCurrent(page, row, `after ${key}`);
      }
      // The current row shows apart from the others.
      const background = (name) =>
        page.getByRole("button", { name }).evaluate((b) => getComputedStyle(b.closest(".row")).backgroundColor);
      assert.notEqual(await background("Task number 2"), await background("Task number 1"));
      const idOfCurrent = await input.getAttribute("aria-activedescendant");
      assert.equal(await page.locator(`[id="${idOfCurrent}"]`).getAttribute("aria-current"), "true");
      await input.press("Enter");
      assert.deepEqual((await fake.waitForCall("select_task")).args, { externalTaskId: "t2" });
      await input.waitFor({ state: "detached" });
      // The picker closed with the pick: the focus is back on its button.
      await until(async () => assert.match(await focusedName(page), /Pick a task|Change task/));
      await page.context().close();
    });

    it("in the lists no row is current until an arrow picks one", async () => {
      const fake = await view.open();
      const { page } = fake;
      await page.getByRole("button", { name: "Pick a task" }).click();
      const input = page.getByRole("textbox", { name: "Search tasks" });
      await page.getByRole("button", { name: "Suggested 2" }).waitFor();
      await assertCurrent(page, null);
      await input.press("ArrowUp");
      await assertCurrent(page, /^Suggested 2/);
      await input.press("Enter");
      assert.deepEqual((await fake.waitForCall("select_task")).args, { externalTaskId: "t2" });
      await page.context().close();
    });
  });
}
