// What a screen reader hears in the real agent's two windows: their accessible tree as the
// accessibility bus of the session carries it (at-spi2-core, read with pyatspi by
// tests/e2e/a11y_tree.py), signed out and signed in, with each menu and panel open. Every control
// has a name of its own and no field is named with its placeholder.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { fileURLToPath } from "node:url";
import { after, before, describe, it } from "node:test";

import { missingDesktop, pressWhenEnabled, signInWithTheForm, startMemberDesktop, teamSnapshot, trayPanelFits } from "./fixture.js";
import { waitFor } from "./webdriver.js";

const skip = missingDesktop();
const treeReader = fileURLToPath(new URL("../a11y_tree.py", import.meta.url));

const TEAM = { id: "team-a11y", name: "A11y", slug: "a11y" };

// The roles a member operates or moves into, as the accessibility bus names them.
const CONTROLS = new Set([
  "push button",
  "toggle button",
  "check box",
  "radio button",
  "combo box",
  "entry",
  "password text",
  "text",
  "link",
  "menu",
  "menu item",
  "check menu item",
  "radio menu item",
  "list box",
  "slider",
  "spin button",
  "page tab",
  "dialog",
]);

/** The web content of the agent's windows, in tree order. */
function readTree(pid) {
  return new Promise((resolve, reject) =>
    execFile("/usr/bin/python3", [treeReader, String(pid)], { timeout: 60000, maxBuffer: 16 << 20 }, (e, stdout, stderr) =>
      e ? reject(new Error(`${e.message}\n${stderr}`)) : resolve(JSON.parse(stdout)),
    ),
  );
}

/**
 * The controls that break the rules. A select's own list (a menu inside its combo box) is the
 * engine's and is announced through the combo box's name.
 */
function faults(tree) {
  return tree.filter(
    (n) =>
      CONTROLS.has(n.role) &&
      !(n.role === "menu" && n.parent === "combo box") &&
      (!n.name || (n.placeholder && n.name.includes(n.placeholder.trim()))),
  );
}

describe("the agent's windows on the accessibility bus", { skip: skip ?? false }, () => {
  let desktop;
  let agent;
  let session;

  const toTray = () => session.switchToWindowByUrl((url) => new URL(url).pathname === "/tray");
  const toWidget = () => session.switchToWindowByUrl((url) => new URL(url).pathname === "/widget/compact", { timeoutMs: 20000 });
  const click = (name) => pressWhenEnabled(session, name);
  // Opens the menu of the button named `name` with one press; a press that leaves it shut fails,
  // saying where the page's clicks landed and what the button showed.
  const openMenu = async (name) => {
    await session.execute(`window.__clicks = [];
      document.addEventListener("click", (e) => window.__clicks.push({
        x: e.clientX, y: e.clientY, on: e.target.closest("button")?.getAttribute("aria-label") ?? e.target.closest("button")?.textContent.trim() ?? e.target.tagName,
        expanded: e.target.closest("button")?.getAttribute("aria-expanded") ?? null }), true);`);
    await click(name);
    const expanded = () => session.byName(name).then((b) => b.attribute("aria-expanded")).then((v) => v === "true" || null);
    await waitFor(expanded, { what: `"${name}" open` }).catch(async (e) => {
      const seen = await session.execute(`const b = document.querySelector(${JSON.stringify(`[aria-label="${name}"]`)});
        const r = b?.getBoundingClientRect();
        return { clicks: window.__clicks, button: b && { expanded: b.getAttribute("aria-expanded"), disabled: b.disabled, x: r.x, y: r.y, width: r.width, height: r.height },
                 focus: document.activeElement?.getAttribute("aria-label") ?? document.activeElement?.tagName, pageFocused: document.hasFocus(), viewport: [innerWidth, innerHeight] };`);
      throw new Error(`${e.message}: ${JSON.stringify(seen)}`);
    });
  };

  // Waits until the bus shows the control `want` ("role:name") in `window`, then checks the
  // whole tree; answers it.
  async function heard(window, want) {
    const [role, name] = want.split(/:(.*)/s);
    let tree = [];
    await waitFor(
      async () => {
        tree = await readTree(agent.child.proc.pid);
        return tree.some((n) => n.window === window && n.role === role && n.name === name) || null;
      },
      { timeoutMs: 30000, intervalMs: 500, what: `${want} on the accessibility bus` },
    ).catch((e) => {
      throw new Error(`${e.message}; heard: ${JSON.stringify(tree.filter((n) => CONTROLS.has(n.role)).map((n) => `${n.window}/${n.role}:${n.name}`))}`);
    });
    assert.deepEqual(faults(tree), [], "controls without a name of their own");
    return tree;
  }

  before(async () => {
    const snapshot = teamSnapshot({ team: TEAM.id, name: TEAM.name, slug: TEAM.slug, me: "me-a11y" });
    snapshot.current = {
      provider: "jira",
      external_id: "10042",
      external_key: "QM-42",
      title: "Fix the login form",
      url: "https://example.test/browse/QM-42",
      selected_at: new Date().toISOString(),
      active_seconds: 0,
      idle_seconds: 0,
    };
    snapshot.team_snapshot[1].current = { provider: "jira", external_key: "QM-77", title: "Their task", url: "https://example.test/browse/QM-77" };
    desktop = await startMemberDesktop({
      team: TEAM,
      snapshot,
      routes: [
        ["GET", "/api/tasks/suggested", { status: 200, json: { tasks: [] } }],
        ["POST", "/api/presence/manual", { status: 200, json: {} }],
      ],
    });
    agent = desktop.agent;
    session = agent.session;
    await toTray();
  });

  after(() => desktop?.stop());

  it("signed out: the sign-in fields are named by their labels alone", async () => {
    await session.waitForElement(() => session.css("input[type=email]"), { what: "the sign-in form", timeoutMs: 20000 });
    const tree = await heard("Quillmarsh", "entry:Email");
    const password = tree.find((n) => n.role === "password text");
    assert.deepEqual([password?.name, password?.placeholder], ["Password", "••••••••"]);
    assert.ok(tree.some((n) => n.role === "push button" && n.name === "Continue with Google"));
  });

  it("signed in, with the task menu, the reason chooser, the picker and the stand-up open", async () => {
    await signInWithTheForm(session);
    await session.waitForElement(() => session.byText("Fix the login form"), { what: "the current task", timeoutMs: 20000 });
    await trayPanelFits(session, "signed in");
    await openMenu("More task actions");
    await heard("Quillmarsh", "menu:More task actions");
    await click("More task actions");
    await click("Away");
    await heard("Quillmarsh", "entry:Why are you away?");
    await click("Change task");
    await heard("Quillmarsh", "entry:Search tasks");
    await click("Change task");
    await click("Standup");
    await heard("Quillmarsh", "entry:What did you do yesterday?");
    await click("Back");
  });

  it("the widget, with its task panel and menu, then its team panel open", async () => {
    await toWidget();
    await click("Change task");
    // The window grows to the panel first; a click while it grows may land elsewhere.
    await waitFor(() => session.execute(`return document.querySelector(".pill").scrollHeight === innerHeight || null`), {
      what: "the widget to fit its task panel",
    });
    await openMenu("More task actions");
    await heard("Quillmarsh widget", "menu:More task actions");
    await click("Show online teammates");
    await heard("Quillmarsh widget", "push button:QM-77");
  });
});
