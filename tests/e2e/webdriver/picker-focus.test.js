// The task picker and the keyboard focus on the real agent, whose web view decides where a click
// leaves the focus: opening the picker puts it in the search field, closing gives it back to the
// button that opened it, in the tray and in the widget.
import { after, before, describe, it } from "node:test";

import { missingDesktop, pressWhenEnabled, signInWithTheForm, startMemberDesktop, teamSnapshot } from "./fixture.js";
import { waitFor } from "./webdriver.js";

const skip = missingDesktop();
const TEAM = { id: "team-focus", name: "Focus", slug: "focus" };

describe("the task picker's focus on the real agent", { skip: skip ?? false }, () => {
  let desktop;
  let session;

  const focused = () =>
    session.execute(
      `const a = document.activeElement;
       return a ? (a.getAttribute("aria-label") || a.textContent.trim() || a.tagName) : null;`,
    );
  const focusIs = (name) =>
    waitFor(async () => ((await focused()) === name ? true : null), { what: `the focus on "${name}"` }).catch(async (e) => {
      throw new Error(`${e.message}; it is on ${JSON.stringify(await focused())}`);
    });
  const press = (name) => pressWhenEnabled(session, name);

  before(async () => {
    const snapshot = teamSnapshot({ team: TEAM.id, name: TEAM.name, slug: TEAM.slug, me: "me-focus" });
    snapshot.current = {
      provider: "manual",
      external_id: "m1",
      title: "Write the notes",
      selected_at: new Date().toISOString(),
      active_seconds: 0,
      idle_seconds: 0,
    };
    desktop = await startMemberDesktop({
      team: TEAM,
      snapshot,
      routes: [["GET", "/api/tasks/suggested", { status: 200, json: { tasks: [] } }]],
    });
    session = desktop.agent.session;
    await session.switchToWindowByUrl((url) => new URL(url).pathname === "/tray");
    await signInWithTheForm(session);
  });

  after(() => desktop?.stop());

  for (const [view, path] of [
    ["tray", "/tray"],
    ["widget", "/widget/compact"],
  ]) {
    it(`${view}: the focus goes into the search field when the picker opens and back to its button when it closes`, async () => {
      await session.switchToWindowByUrl((url) => new URL(url).pathname === path, { timeoutMs: 20000 });
      await session.waitForElement(() => session.byText("Write the notes"), { what: "the current task", timeoutMs: 20000 });
      await press("Change task");
      await focusIs("Search tasks");
      await press("Change task");
      await waitFor(() => session.execute(`return document.querySelector("input[aria-label='Search tasks']") ? null : true`), {
        what: "the picker to close",
      });
      await focusIs("Change task");
    });
  }
});
