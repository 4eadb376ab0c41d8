import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { ME, NOW, bootstrap, jiraTask, signedIn } from "./fixtures.mjs";
import { fail, hold, suite, until } from "./harness.mjs";

let s;
before(async () => (s = await suite()));
after(() => s.close());

/** A signed-in tray with a paused clock and the picker open. */
async function openPicker(answers = {}, options = {}) {
  const fake = await s.open({
    answers: signedIn({ list_suggested_tasks: [], ...answers }),
    clock: { time: NOW, paused: true },
    ...options,
  });
  await fake.page.getByRole("button", { name: /Pick a task|Change task/ }).click();
  const input = fake.page.getByRole("textbox", { name: "Search tasks" });
  await input.waitFor();
  return { fake, page: fake.page, input };
}

const hit = (over = {}) => ({
  provider: "jira",
  external_id: "10042",
  external_key: "QM-42",
  title: "Fix the login form",
  url: "https://example.atlassian.net/browse/QM-42",
  status: "To do",
  source: "live",
  assigned_to_me: false,
  integration_id: "int-1",
  ...over,
});

describe("search", () => {
  it("searches once, with the whole text, after the input was still for 250 ms", async () => {
    const { fake, page, input } = await openPicker({ search_tasks: { tasks: [], partial: false } });
    await input.pressSequentially("log");
    await page.clock.runFor(249);
    assert.equal(fake.callsOf("search_tasks").length, 0);
    await page.clock.runFor(1);
    assert.deepEqual((await fake.waitForCall("search_tasks")).args, { query: "log" });
    await page.getByText("Results").waitFor();
    await input.fill("x");
    await page.clock.runFor(100);
    await input.fill("");
    await page.clock.runFor(1000);
    assert.equal(fake.callsOf("search_tasks").length, 1, "emptied within the delay: no search");
    await page.context().close();
  });

  it("drops answers of older searches and answers after the input was emptied", async () => {
    const { fake, page, input } = await openPicker({ search_tasks: hold() });
    await input.fill("ab");
    await page.clock.runFor(250);
    await fake.waitForCall("search_tasks", 1);
    await input.fill("abc");
    await page.clock.runFor(250);
    await fake.waitForCall("search_tasks", 2);
    fake.release("search_tasks", { tasks: [hit({ title: "Old answer" })], partial: true });
    await page.getByText("Searching…").waitFor();
    fake.release("search_tasks", { tasks: [hit({ title: "New answer" })], partial: false });
    await page.getByRole("button", { name: "New answer" }).waitFor();
    assert.equal(await page.getByText("Old answer").count(), 0);
    assert.equal(await page.getByText("Some sources didn’t respond — results may be incomplete.").count(), 0);

    await input.fill("abcd");
    await page.clock.runFor(250);
    await fake.waitForCall("search_tasks", 3);
    await input.fill("");
    fake.release("search_tasks", { tasks: [hit({ title: "Too late" })], partial: false });
    await page.evaluate(() => new Promise((ok) => queueMicrotask(ok)));
    await input.press("Enter");
    assert.equal(await page.getByText("Too late").count(), 0);
    // Enter on a typed text must create it; an Enter that did something would have come first.
    await input.fill("Typed task");
    await input.press("Enter");
    await fake.waitForCall("create_and_select_manual_task");
    const created = fake.callsOf("create_and_select_manual_task").map((c) => c.args);
    assert.deepEqual(created, [{ title: "Typed task" }], "Enter on the empty input does nothing");
    assert.equal(fake.callsOf("select_task").length + fake.callsOf("import_and_select_task").length, 0);
    await page.context().close();
  });

  it("a partial answer says so; a failed search leaves only the create row", async () => {
    let answer = { tasks: [hit()], partial: true };
    const { fake, page, input } = await openPicker({ search_tasks: () => answer });
    await input.fill("fix");
    await page.clock.runFor(250);
    await page.getByText("Some sources didn’t respond — results may be incomplete.").waitFor();
    answer = fail("tracker unreachable");
    await input.fill("fix it");
    await page.clock.runFor(250);
    await fake.waitForCall("search_tasks", 2);
    await page.getByRole("button", { name: "Create “fix it”" }).waitFor();
    await until(async () => assert.equal(await page.getByRole("button", { name: "Fix the login form" }).count(), 0));
    assert.ok(fake.console.some((m) => m.type === "warning" && m.text.startsWith("[tray] search failed:")));
    await page.context().close();
  });

  it("Enter before any answer creates a task from the trimmed text", async () => {
    const { fake, page, input } = await openPicker({
      search_tasks: { tasks: [hit()], partial: false },
      create_and_select_manual_task: null,
    });
    await input.fill("  Write the docs ");
    await input.press("Enter");
    assert.deepEqual((await fake.waitForCall("create_and_select_manual_task")).args, { title: "Write the docs" });
    await until(() => assert.equal(fake.callsOf("fetch_bootstrap").length, 2));
    await page.getByRole("button", { name: "Pick a task" }).waitFor();
    assert.equal(await input.count(), 0, "the picker closed");
    assert.equal(fake.callsOf("search_tasks").length, 0);
    await page.context().close();
  });

  it("the + button stays disabled on blanks; a failed creation keeps the text and shows the error", async () => {
    const { page, input } = await openPicker({ create_and_select_manual_task: fail("title too long") });
    const plus = page.getByRole("button", { name: "Create and select" });
    await input.fill("   ");
    assert.equal(await plus.isDisabled(), true);
    await input.fill("A task");
    await plus.click();
    await page.getByRole("alert").filter({ hasText: "title too long" }).waitFor();
    assert.equal(await input.inputValue(), "A task");
    await page.context().close();
  });
});

describe("picking", () => {
  const hits = [
    hit({ id: "row-1", title: "Known, not mine", source: "cache" }),
    hit({ external_id: "2", external_key: "QM-2", title: "Live and mine", assigned_to_me: true }),
    hit({ external_id: "3", external_key: "QM-3", title: "Live, not mine" }),
    hit({ provider: "manual", external_id: "m1", external_key: null, url: null, title: "Hand-typed" }),
  ];

  it("a known row is selected by its id; a live hit of the member's is imported exactly as received", async () => {
    const { fake, page, input } = await openPicker({ search_tasks: { tasks: hits, partial: false } });
    await input.fill("q");
    await page.clock.runFor(250);
    const known = page.getByRole("button", { name: "Known, not mine" });
    await known.waitFor();
    assert.equal(await known.getByText("Not yours").count(), 1);
    assert.equal(await page.getByRole("button", { name: "Live and mine" }).getByText("Not yours").count(), 0);
    assert.equal(await page.getByRole("button", { name: "Hand-typed" }).getByText("Not yours").count(), 0);
    await known.click();
    assert.deepEqual((await fake.waitForCall("select_task")).args, { externalTaskId: "row-1" });
    await page.getByRole("button", { name: "Pick a task" }).click();
    await input.fill("q2");
    await page.clock.runFor(250);
    await page.getByRole("button", { name: "Live and mine" }).click();
    assert.deepEqual((await fake.waitForCall("import_and_select_task")).args, { result: hits[1], assign: false });
    await page.context().close();
  });

  it("a live hit of somebody else's asks first; typing closes the prompt", async () => {
    const { fake, page, input } = await openPicker({ search_tasks: { tasks: hits, partial: false } });
    await input.fill("q");
    await page.clock.runFor(250);
    await page.getByRole("button", { name: "Live, not mine" }).click();
    const prompt = page.getByRole("group", { name: "“Live, not mine” isn’t assigned to you." });
    await prompt.waitFor();
    assert.equal(fake.callsOf("import_and_select_task").length, 0);
    await input.press("End");
    await input.pressSequentially("x");
    await until(async () => assert.equal(await prompt.count(), 0));
    await page.clock.runFor(250);
    await page.getByRole("button", { name: "Live, not mine" }).click();
    await prompt.getByRole("button", { name: "Assign to me & track" }).click();
    assert.deepEqual((await fake.waitForCall("import_and_select_task")).args, { result: hits[2], assign: true });
    await page.context().close();
  });

  it("a failed selection keeps the picker open and shows the text", async () => {
    const { page, input } = await openPicker({
      search_tasks: { tasks: hits, partial: false },
      select_task: fail("task not found"),
    });
    await input.fill("q");
    await page.clock.runFor(250);
    await page.getByRole("button", { name: "Known, not mine" }).click();
    await page.getByRole("alert").filter({ hasText: "task not found" }).waitFor();
    assert.equal(await input.count(), 1);
    await page.context().close();
  });

  it("lists suggestions with their reason and at most eight other assigned tasks", async () => {
    const tasks = Array.from({ length: 11 }, (_, i) => ({
      id: `t${i}`,
      provider: "jira",
      external_id: `${i}`,
      external_key: `QM-${i}`,
      title: i === 9 ? "" : `Task ${i}`,
      url: null,
    }));
    const suggested = [
      { ...tasks[0], title: "Task 0", reason: "recurrent" },
      { ...tasks[1], title: "Task 1", reason: "assigned" },
    ];
    const { fake, page } = await openPicker({
      fetch_bootstrap: bootstrap({ tasks }),
      list_suggested_tasks: suggested,
    });
    await page.getByText("Suggested").waitFor();
    assert.equal(await page.getByRole("button", { name: "Task 0" }).getByText("frequent").count(), 1);
    assert.equal(await page.getByRole("button", { name: "Task 1" }).getByText("assigned").count(), 1);
    await page.getByText("All assigned").waitFor();
    const extras = ["Task 2", "Task 3", "Task 4", "Task 5", "Task 6", "Task 7", "Task 8", "(untitled)"];
    for (const title of extras) assert.equal(await page.getByRole("button", { name: title, exact: true }).count(), 1);
    assert.equal(await page.getByRole("button", { name: "Task 10" }).count(), 0, "the ninth extra is left out");
    await page.getByRole("button", { name: "Pick a task" }).click();
    await page.getByRole("button", { name: "Pick a task" }).click();
    assert.equal(fake.callsOf("list_suggested_tasks").length, 1, "suggestions are fetched once");
    await page.context().close();
  });

  it("the key pill opens the issue and does not select the row", async () => {
    const tasks = [{ id: "t1", provider: "jira", external_id: "1", external_key: "QM-1", title: "One", url: "https://x.test/QM-1" }];
    const { fake, page } = await openPicker({ fetch_bootstrap: bootstrap({ tasks }), open_url: fail("blocked") });
    const pill = page.getByRole("button", { name: "QM-1" });
    assert.equal(await pill.getAttribute("title"), "Open QM-1 in browser");
    await pill.click();
    assert.deepEqual((await fake.waitForCall("open_url")).args, { url: "https://x.test/QM-1" });
    await pill.press("Enter");
    await fake.waitForCall("open_url", 2);
    await until(() => assert.ok(fake.console.some((m) => m.text.startsWith("[tray] open task url failed:"))));
    assert.equal(fake.callsOf("select_task").length, 0);
    assert.equal(await page.getByRole("alert").count(), 0, "a failed link is only logged");
    await page.context().close();
  });

  it("without tasks or suggestions the hint shows", async () => {
    const { page } = await openPicker();
    await page.getByText("No assigned or recurrent tasks yet — type one above, or connect Jira / Linear from the web app.").waitFor();
    await page.context().close();
  });
});

describe("task actions", () => {
  const withCurrent = (current, over = {}) => signedIn({ fetch_bootstrap: bootstrap({ current }), ...over });

  it("Done sends done; a manual task's clear sends no argument", async () => {
    const fake = await s.open({ answers: withCurrent(jiraTask()) });
    await fake.page.getByRole("button", { name: "Done" }).click();
    assert.deepEqual((await fake.waitForCall("clear_task")).args, { stopTransition: "done" });
    await fake.page.context().close();

    const manual = await s.open({ answers: withCurrent({ provider: "manual", external_id: "m", title: "Notes" }) });
    assert.equal(await manual.page.getByRole("button", { name: "Done" }).count(), 0);
    await manual.page.getByRole("button", { name: "Clear current task" }).click();
    assert.deepEqual((await manual.waitForCall("clear_task")).args, {});
    await manual.page.context().close();
  });

  it("pause with a stop status only offers Move to, Leave and Cancel", async () => {
    const fake = await s.open({
      answers: withCurrent(jiraTask(), { fetch_transition_config: { jira: { onStop: "Paused" }, linear: { onStop: "Later" } } }),
    });
    const page = fake.page;
    const caret = page.getByRole("button", { name: "More task actions" });
    assert.equal(await caret.getAttribute("aria-expanded"), "false");
    await caret.click();
    await page.getByRole("menuitem", { name: "Pause for later" }).click();
    const panel = page.getByRole("group", { name: "Stop QM-42 — update its status?" });
    await panel.waitFor();
    assert.deepEqual(await panel.getByRole("button").allInnerTexts(), ["Move to Paused", "Stop without changing the issue", "Cancel"]);
    assert.equal(fake.callsOf("clear_task").length, 0);
    await panel.getByRole("button", { name: "Cancel" }).click();
    await until(async () => assert.equal(await panel.count(), 0));
    await caret.click();
    await page.getByRole("menuitem", { name: "Pause for later" }).click();
    await panel.getByRole("button", { name: "Move to Paused" }).click();
    assert.deepEqual((await fake.waitForCall("clear_task")).args, { stopTransition: "stop_status" });
    await page.context().close();
  });

  it("pause offers Back to the previous status; without any status it clears with no argument", async () => {
    let config = { currentPrevStatus: "In review" };
    const fake = await s.open({
      answers: withCurrent(jiraTask({ external_key: null }), { fetch_transition_config: () => config }),
    });
    const page = fake.page;
    await page.getByRole("button", { name: "More task actions" }).click();
    await page.getByRole("menuitem", { name: "Pause for later" }).click();
    const panel = page.getByRole("group", { name: "Stop task — update its status?" });
    await panel.getByRole("button", { name: "Back to In review" }).click();
    assert.deepEqual((await fake.waitForCall("clear_task")).args, { stopTransition: "revert" });

    config = fail("settings unavailable");
    await page.getByRole("button", { name: "More task actions" }).click();
    await page.getByRole("menuitem", { name: "Pause for later" }).click();
    assert.deepEqual((await fake.waitForCall("clear_task", 2)).args, {});
    assert.equal(await page.getByRole("alert").count(), 0, "a failed settings fetch is silent");
    await page.context().close();
  });

  it("a change of the current task closes the choice; a reload of the same task keeps it", async () => {
    let current = jiraTask();
    const fake = await s.open({
      answers: withCurrent(undefined, {
        fetch_bootstrap: () => bootstrap({ current }),
        fetch_transition_config: { jira: { onStop: "Paused" } },
      }),
      clock: { time: NOW },
    });
    const page = fake.page;
    await page.getByRole("button", { name: "More task actions" }).click();
    await page.getByRole("menuitem", { name: "Pause for later" }).click();
    const panel = page.getByRole("group", { name: "Stop QM-42 — update its status?" });
    await panel.waitFor();
    await page.clock.runFor(60_000);
    await fake.waitForCall("fetch_bootstrap", 2);
    await page.getByText("Fix the login form").waitFor();
    assert.equal(await panel.count(), 1);
    current = jiraTask({ external_id: "7", external_key: "QM-7", title: "Another" });
    await page.clock.runFor(60_000);
    await page.getByText("Another").waitFor();
    assert.equal(await page.getByRole("group", { name: /update its status/ }).count(), 0);
    await page.context().close();
  });

  for (const locale of ["en", "pt-BR"]) {
    it(`the paused banner (${locale}): Done and the menu stay, Resume unpauses, Discard clears with no argument`, async () => {
      const fake = await s.open({
        answers: signedIn({
          fetch_bootstrap: bootstrap({ user: { ...ME, locale }, current: jiraTask({ paused_at: new Date(NOW).toISOString() }) }),
          unpause_task: fail("nothing paused"),
        }),
      });
      const page = fake.page;
      const texts =
        locale === "en"
          ? { prompt: "Paused while you were away", resume: "Resume", discard: "Discard", done: "Done", pill: "paused" }
          : { prompt: "Pausada enquanto você estava ausente", resume: "Retomar", discard: "Descartar", done: "Concluir", pill: "pausada" };
      const banner = page.getByRole("group", { name: texts.prompt });
      await banner.waitFor();
      assert.equal(await page.getByText(texts.pill, { exact: true }).count(), 1);
      assert.equal(await page.getByRole("button", { name: texts.done, exact: true }).count(), 1);
      await banner.getByRole("button", { name: texts.resume }).click();
      await fake.waitForCall("unpause_task");
      await page.getByRole("alert").filter({ hasText: "nothing paused" }).waitFor();
      await banner.getByRole("button", { name: texts.discard }).click();
      assert.deepEqual((await fake.waitForCall("clear_task")).args, {});
      await until(async () => assert.equal(await page.getByRole("alert").count(), 0));
      await page.context().close();
    });
  }
});
