// Native tooltips that would outlive their element: the web view keeps a tooltip on screen until
// the pointer moves, so nothing under the pointer that goes or changes with the member's action
// (or with the next snapshot) may carry one.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { answers, bootstrap, jiraTask, NOW, signedIn, snapshot, T0, task } from "./fixtures.mjs";
import { suite } from "./harness.mjs";

let s;
before(async () => (s = await suite()));
after(() => s.close());

/** Notes the elements under the pointer that carry a tooltip, with the text it shows. */
const noteHovered = (page) =>
  page.evaluate(() => {
    window.__tooltips = [...document.querySelectorAll(":hover")]
      .filter((el) => el.getAttribute("title"))
      .map((el) => ({ el, title: el.getAttribute("title") }));
  });

/** The tooltips noted before that no longer belong to their element as it was. */
const outlived = (page) =>
  page.evaluate(() =>
    window.__tooltips.filter(({ el, title }) => !el.isConnected || el.getAttribute("title") !== title).map(({ title }) => title),
  );

const SUGGESTION = { id: "t9", provider: "manual", external_id: "9", external_key: null, title: "Write the notes", reason: "assigned" };

const scenes = [
  {
    name: "the widget's clear button, used",
    open: () =>
      s.open({
        path: "/widget/compact",
        viewport: { width: 520, height: 42 },
        clock: { time: T0 },
        answers: answers(snapshot({ current: task() }), { clear_task: null }),
      }),
    act: async (fake) => {
      const clear = fake.page.getByRole("button", { name: "Clear current task" });
      await clear.hover();
      await noteHovered(fake.page);
      fake.answer("fetch_bootstrap", snapshot());
      await clear.click();
      await clear.waitFor({ state: "detached" });
    },
  },
  {
    name: "the widget's task title, switched elsewhere",
    open: () =>
      s.open({ path: "/widget/compact", viewport: { width: 520, height: 42 }, clock: { time: T0 }, answers: answers(snapshot({ current: task() })) }),
    act: async (fake) => {
      await fake.page.getByText("Fix the login").hover();
      await noteHovered(fake.page);
      fake.answer("fetch_bootstrap", snapshot({ current: task({ title: "Another one" }) }));
      await fake.page.clock.runFor(15_000);
      await fake.page.getByText("Another one").waitFor();
    },
  },
  {
    name: "the tray's away switch, back from lunch",
    open: () => s.open({ clock: { time: NOW }, answers: signedIn({ force_presence_beat: null }) }),
    act: async (fake) => {
      await fake.page.getByRole("button", { name: "Away", exact: true }).click();
      await fake.page.getByRole("button", { name: "Lunch" }).click();
      const away = fake.page.getByRole("button", { name: /Lunch/ });
      await away.hover();
      await noteHovered(fake.page);
      await away.click();
      await fake.page.getByRole("button", { name: "Away", exact: true, pressed: false }).waitFor();
    },
  },
  {
    name: "the tray's task title, switched elsewhere",
    open: () => s.open({ clock: { time: NOW }, answers: signedIn({ fetch_bootstrap: bootstrap({ current: jiraTask() }) }) }),
    act: async (fake) => {
      await fake.page.getByText("Fix the login form").hover();
      await noteHovered(fake.page);
      fake.answer("fetch_bootstrap", bootstrap({ current: jiraTask({ title: "Another one" }) }));
      await fake.page.clock.runFor(60_000);
      await fake.page.getByText("Another one").waitFor();
    },
  },
  {
    name: "a picker row, picked",
    open: () =>
      s.open({ clock: { time: NOW }, answers: signedIn({ list_suggested_tasks: [SUGGESTION], select_task: null }) }),
    act: async (fake) => {
      await fake.page.getByRole("button", { name: "Pick a task" }).click();
      const row = fake.page.getByRole("button", { name: "Write the notes" });
      await row.hover();
      await noteHovered(fake.page);
      await row.click();
      await row.waitFor({ state: "detached" });
    },
  },
];

describe("no native tooltip outlives its element", () => {
  for (const scene of scenes) {
    it(scene.name, async () => {
      const fake = await scene.open();
      await scene.act(fake);
      assert.deepEqual(await outlived(fake.page), []);
      await fake.page.context().close();
    });
  }
});
