// A task action that fails in the compact widget, which has no error line of its own.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { fail, suite } from "./harness.mjs";
import { T0, answers, snapshot, task } from "./fixtures.mjs";

let s;
before(async () => (s = await suite()));
after(() => s.close());

const UNREACHABLE = "error sending request: Could not connect to server";
const SUGGESTION = { id: "t9", provider: "jira", external_id: "9", external_key: "QM-9", title: "Write the notes", reason: "assigned" };

async function openWidget(extra) {
  const fake = await s.open({
    path: "/widget/compact",
    viewport: { width: 520, height: 300 },
    clock: { time: T0 },
    answers: answers(snapshot({ current: task() }), { list_suggested_tasks: [SUGGESTION], ...extra }),
  });
  await fake.page.getByRole("main", { name: "WidgetCompact" }).waitFor({ state: "attached" });
  return fake;
}

describe("a failed task action in the widget", () => {
  const cases = [
    {
      name: "picking a suggestion",
      answer: { select_task: fail(UNREACHABLE) },
      act: async (page) => {
        await page.getByRole("button", { name: "Change task" }).click();
        await page.getByRole("button", { name: "Write the notes" }).click();
      },
      command: "select_task",
      pickerStays: true,
    },
    {
      name: "a hand-typed task",
      answer: { create_and_select_manual_task: fail(UNREACHABLE) },
      act: async (page) => {
        await page.getByRole("button", { name: "Change task" }).click();
        await page.getByRole("textbox", { name: "Search tasks" }).fill("Call the bank");
        await page.getByRole("button", { name: "Create and select" }).click();
      },
      command: "create_and_select_manual_task",
      pickerStays: true,
    },
    {
      name: "clearing from the bar",
      answer: { clear_task: fail(UNREACHABLE) },
      act: (page) => page.getByRole("button", { name: "Clear current task" }).click(),
      command: "clear_task",
      pickerStays: false,
    },
  ];
  for (const c of cases) {
    it(`${c.name}: the widget says the change failed and keeps the task it had`, async () => {
      const fake = await openWidget(c.answer);
      const { page } = fake;
      await page.getByRole("button", { name: "Change task" }).getByText("Fix the login").waitFor();
      await c.act(page);
      await fake.waitForReply(c.command);
      const alert = page.getByRole("alert");
      await alert.filter({ hasText: "Couldn’t change the task. Try again." }).waitFor();
      assert.equal(await page.getByRole("button", { name: "Change task" }).getByText("Fix the login").count(), 1);
      assert.equal(await page.getByRole("textbox", { name: "Search tasks" }).count(), c.pickerStays ? 1 : 0);
      // The member dismisses it; the pill goes back to its height.
      await page.getByRole("button", { name: "Close" }).click();
      await alert.waitFor({ state: "detached" });
      await page.context().close();
    });
  }

  it("the notice goes when the next action starts", async () => {
    const fake = await openWidget({ select_task: fail(UNREACHABLE) });
    const { page } = fake;
    await page.getByRole("button", { name: "Change task" }).click();
    await page.getByRole("button", { name: "Write the notes" }).click();
    await page.getByRole("alert").waitFor();
    fake.answer("select_task", null);
    await page.getByRole("button", { name: "Write the notes" }).click();
    await page.getByRole("alert").waitFor({ state: "detached" });
    await fake.waitForReply("select_task", 2);
    await page.context().close();
  });
});
