// What a screen reader finds in both windows, in every state and with every menu and panel open:
// each control has a name of its own, and no field is named with its placeholder. Names come
// from Chromium's accessibility tree, as assistive technology reads it.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { answers as widgetAnswers, bootstrap, iso, jiraTask, mate, signedIn, snapshot, T0, task, teammate } from "./fixtures.mjs";
import { suite } from "./harness.mjs";

let s;
before(async () => (s = await suite()));
after(() => s.close());

/** Roles a member operates or moves into. */
const INTERACTIVE = new Set([
  "button",
  "checkbox",
  "combobox",
  "dialog",
  "link",
  "listbox",
  "menu",
  "menuitem",
  "menuitemcheckbox",
  "menuitemradio",
  "option",
  "radio",
  "searchbox",
  "slider",
  "spinbutton",
  "switch",
  "tab",
  "textbox",
]);

/** Every control the accessibility tree exposes: { role, name, placeholder }. */
async function controls(page) {
  const cdp = await page.context().newCDPSession(page);
  try {
    const { nodes } = await cdp.send("Accessibility.getFullAXTree");
    const found = [];
    for (const node of nodes) {
      const role = node.role?.value;
      if (node.ignored || !INTERACTIVE.has(role)) continue;
      let placeholder = null;
      if (node.backendDOMNodeId !== undefined) {
        const { node: dom } = await cdp.send("DOM.describeNode", { backendNodeId: node.backendDOMNodeId });
        const attrs = dom.attributes ?? [];
        const at = attrs.indexOf("placeholder");
        if (at >= 0 && at % 2 === 0) placeholder = attrs[at + 1];
      }
      found.push({ role, name: String(node.name?.value ?? "").trim(), placeholder });
    }
    return found;
  } finally {
    await cdp.detach();
  }
}

/** The controls of the page that break the rules; none, in every state. */
async function faults(page) {
  const list = await controls(page);
  assert.ok(list.length > 0, "no controls found");
  return list.filter((c) => !c.name || (c.placeholder && c.name.includes(c.placeholder.trim())));
}

async function checkScene(fake, reach, expect = []) {
  const page = fake.page;
  await reach(page, fake);
  const bad = await faults(page);
  assert.deepEqual(bad, [], `controls without a name of their own: ${JSON.stringify(bad)}`);
  const names = (await controls(page)).map((c) => `${c.role}:${c.name}`);
  for (const want of expect) assert.ok(names.includes(want), `${want} not among ${names.join(", ")}`);
  assert.deepEqual(fake.errors, []);
  await page.context().close();
}

const UPDATE = { rid: 7, version: "0.9.1", currentVersion: "0.9.0", date: null, body: null };

describe("tray panel", () => {
  const signedInWith = (over) => signedIn({ fetch_bootstrap: bootstrap({ team_snapshot: [teammate()] }), ...over });
  const pickerHits = {
    tasks: [
      { provider: "jira", external_id: "2", external_key: "QM-2", title: "Somebody's task", url: null, status: "To do", source: "live", assigned_to_me: false, integration_id: "i" },
    ],
    partial: true,
  };

  const scenes = [
    [
      "signed out, with the notice and the error line",
      { answers: { is_signed_in: false, request_password_reset: null } },
      async (page) => {
        await page.getByRole("textbox", { name: "Email" }).fill("ana@example.com");
        await page.getByRole("button", { name: "Forgot password?" }).click();
        await page.getByRole("status").filter({ hasText: "reset link" }).waitFor();
      },
      ["textbox:Email", "textbox:Password", "combobox:Language"],
    ],
    [
      "signed in, the current task's menu open, the update ready",
      { answers: signedInWith({ fetch_bootstrap: bootstrap({ current: jiraTask(), team_snapshot: [teammate()] }), "plugin:updater|check": UPDATE }) },
      async (page, fake) => {
        await page.getByText("Fix the login form").waitFor();
        await fake.emit("qm:check-updates");
        await page.getByRole("button", { name: "More task actions" }).click();
        await page.getByRole("menuitem", { name: "Pause for later" }).waitFor();
      },
      ["menu:More task actions", "switch:You are online. Click to go offline", "button:QM-42", "button:Restart now"],
    ],
    [
      "signed in, the picker open with its lists",
      {
        answers: signedInWith({
          list_suggested_tasks: [{ id: "k1", provider: "jira", external_id: "1", external_key: "QM-1", title: "Suggested one", reason: "frequent" }],
          list_assigned_tasks: [{ id: "k2", provider: "linear", external_id: "2", external_key: "LIN-2", title: "Assigned one" }],
        }),
      },
      async (page) => {
        await page.getByRole("button", { name: "Pick a task" }).click();
        await page.getByRole("button", { name: /Suggested one/ }).waitFor();
      },
      ["textbox:Search tasks", "button:Create and select"],
    ],
    [
      "signed in, a search with the assign prompt",
      { answers: signedInWith({ list_suggested_tasks: [], search_tasks: pickerHits }), clock: { time: T0 } },
      async (page) => {
        await page.getByRole("button", { name: "Pick a task" }).click();
        await page.getByRole("textbox", { name: "Search tasks" }).fill("some");
        await page.clock.runFor(300);
        await page.getByRole("button", { name: /Somebody's task/ }).click();
        await page.getByRole("button", { name: "Assign to me & track" }).waitFor();
      },
      [],
    ],
    [
      "signed in, away with the reason chooser open",
      { answers: signedInWith() },
      async (page) => {
        await page.getByRole("button", { name: "Away" }).click();
        await page.getByRole("textbox", { name: "Why are you away?" }).waitFor();
      },
      ["button:Lunch", "button:Set"],
    ],
    [
      "signed in, the stop choice open",
      { answers: signedInWith({ fetch_bootstrap: bootstrap({ current: jiraTask() }), fetch_transition_config: { jira: { onStop: "Paused" } } }) },
      async (page) => {
        await page.getByRole("button", { name: "More task actions" }).click();
        await page.getByRole("menuitem", { name: "Pause for later" }).click();
        await page.getByRole("button", { name: "Move to Paused" }).waitFor();
      },
      [],
    ],
    [
      "the stand-up open",
      { answers: signedInWith({ fetch_standup: { day: "2026-03-02", saved: null, suggestion: "Reviewed" } }) },
      async (page) => {
        await page.getByRole("button", { name: "Standup" }).click();
        await page.getByRole("dialog", { name: "Standup" }).getByRole("textbox", { name: "Any blockers?" }).waitFor();
      },
      ["textbox:What did you do yesterday?", "textbox:What will you do today?", "button:Suggest from yesterday", "button:Back"],
    ],
    [
      "the audit log",
      { path: "/audit", answers: { recent_audit: [{ event_type: "heartbeat", created_at: "2026-03-01 13:05:09" }] } },
      async (page) => page.getByRole("button", { name: "Export JSON" }).waitFor(),
      [],
    ],
  ];

  for (const [name, options, reach, expect] of scenes) {
    it(name, async () => checkScene(await s.open(options), reach, expect));
  }
});

describe("compact widget", () => {
  const open = (boot, extra = {}) =>
    s.open({ path: "/widget/compact", viewport: { width: 520, height: 400 }, clock: { time: T0 }, answers: widgetAnswers(boot, extra) });
  const mates = [mate("u2", { current: task({ title: "Their task", url: "https://t.example/QM-12" }) }), mate("u3", { status: "away", away_reason: "Lunch" })];

  const scenes = [
    ["empty, before the first snapshot", () => open(snapshot(), { fetch_bootstrap: () => new Promise(() => {}) }), async () => {}, ["button:Pick a task", "button:Hide widget"]],
    [
      "the task panel with the current task's menu open",
      () => open(snapshot({ current: task(), mates })),
      async (page) => {
        await page.getByRole("button", { name: "Change task" }).click();
        await page.getByRole("button", { name: "More task actions" }).click();
        await page.getByRole("menuitem", { name: "Pause for later" }).waitFor();
      },
      ["menu:More task actions", "textbox:Search tasks", "button:Clear current task"],
    ],
    [
      "the team panel",
      () => open(snapshot({ mates })),
      async (page) => {
        await page.getByRole("button", { name: "Show online teammates" }).click();
        await page.getByText("Their task").waitFor();
      },
      ["button:QM-12"],
    ],
    [
      "both prompts",
      () => open(snapshot({ current: task({ away_since: iso(T0 - 600_000), paused_at: iso(T0 - 60_000) }) })),
      async (page) => page.getByRole("button", { name: "Resume" }).waitFor(),
      ["button:Keep", "button:Discard"],
    ],
  ];

  for (const [name, opener, reach, expect] of scenes) {
    it(name, async () => checkScene(await opener(), reach, expect));
  }
});
