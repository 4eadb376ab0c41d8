// The real agent's two windows as the X server has them: sizes that follow the pages both ways,
// the widget narrowed from both edges and kept where the member left it, a tray panel that stays
// shown when it loses focus, the audit export saved into the download folder, and windows lost
// to the window manager or another X client. Geometry comes from xwininfo, pointer drags and
// keys from xdotool, so the pages see real input.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";

import { Agent, MockService, TrayHost, missingDesktop, scriptMember, signInWithTheForm, teamSnapshot } from "./fixture.js";
import { waitFor } from "./webdriver.js";
import { geometry, visibleWindows, windowOf, x, xdo } from "./x11.js";

const skip = missingDesktop();

const TEAM = "team-win";
const snapshot = () => teamSnapshot({ team: TEAM, name: "Windows", slug: "win", me: "me-win" });

// A press at (x, y), moves to (x + dx, y + dy) in a few steps, and the release. A member holds
// the press a moment before pulling, and the last place is reached once more before the release,
// so a page still reading the window's frame at the press sees where the pointer ends.
async function drag(px, py, dx, dy) {
  const pause = (ms) => new Promise((r) => setTimeout(r, ms));
  xdo("mousemove", px, py);
  xdo("mousedown", 1);
  await pause(300);
  for (let i = 1; i <= 4; i++) {
    xdo("mousemove", Math.round(px + (dx * i) / 4), Math.round(py + (dy * i) / 4));
    await pause(60);
  }
  for (const nudge of [1, 0]) {
    await pause(100);
    xdo("mousemove", px + dx, py + dy + nudge);
  }
  await pause(100);
  xdo("mouseup", 1);
}

// Drags window `id` by its body, as a member does, waiting for each step instead of a guessed pause:
// the press reaches the page, whose bridge asks the agent to start the window manager's move (an
// answer to a later command of the page's means the agent has asked); the window manager then
// follows the pointer once it has taken it, so the pointer steps until the window moves.
async function dragWindow(session, id, px, py, dx, dy) {
  const start = geometry(id);
  await session.execute(`window.__pressed = new Promise((r) => document.addEventListener("mousedown", r, { capture: true, once: true }));`);
  xdo("mousemove", px, py);
  xdo("mousedown", 1);
  await session.executeAsync(`const done = arguments[arguments.length - 1];
    window.__pressed.then(() => window.__QM_INTERNALS__.invoke("plugin:window|outer_position", {})).then(() => done(true), (e) => done(String(e)));`);
  let step = 0;
  await waitFor(
    () => {
      step = 1 - step;
      xdo("mousemove", px + Math.round(dx / 2), py + Math.round(dy / 2) + step);
      const g = geometry(id);
      return g.x !== start.x || g.y !== start.y || null;
    },
    { what: "the window manager's move to follow the pointer" },
  );
  for (const nudge of [1, 0]) xdo("mousemove", px + dx, py + dy + nudge);
  await waitFor(() => { const g = geometry(id); return (g.x === start.x + dx && g.y === start.y + dy) || null; }, {
    what: "the window where the pointer took it",
  }).catch((e) => {
    throw new Error(`${e.message}; the window: ${JSON.stringify(geometry(id))}`);
  });
  xdo("mouseup", 1);
}

describe("the agent's windows on the X server", { skip: skip ?? false }, () => {
  let mock;
  let host;
  let agent;
  let session;
  let pid;

  const tray = () => windowOf(pid, "Quillmarsh");
  const widget = () => windowOf(pid, "Quillmarsh widget");
  const toTray = () => session.switchToWindowByUrl((url) => new URL(url).pathname === "/tray");
  const toWidget = () => session.switchToWindowByUrl((url) => new URL(url).pathname === "/widget/compact", { timeoutMs: 20000 });
  // The page's frame height, and the X window once it has that height.
  const trayContent = () => session.execute(`return Math.ceil(document.querySelector("main.frame").getBoundingClientRect().height)`);
  async function trayFitsContent(what) {
    return waitFor(
      async () => {
        const id = tray();
        if (!id) return null;
        const [g, h] = [geometry(id), await trayContent()];
        return g.height === h && g.width === 324 ? g : null;
      },
      { timeoutMs: 10000, what: `the tray window to be as high as its content (${what})` },
    );
  }

  // Waits until the window's geometry passes `test`; answers it.
  const geometryOf = (id) => (what, test) =>
    waitFor(() => test(geometry(id)) && geometry(id), { what }).catch((e) => {
      throw new Error(`${e.message}; the window: ${JSON.stringify(geometry(id))}`);
    });

  before(async () => {
    host = await TrayHost.start();
    mock = await MockService.start();
    await scriptMember(mock, {
      team: { id: TEAM, slug: "win", name: "Windows" },
      snapshot: snapshot(),
      routes: [["POST", "/api/presence/manual", { status: 200, json: {} }]],
    });
    agent = await Agent.start({ mock });
    session = agent.session;
    pid = agent.child.proc.pid;
    await host.waitForItem();
    await toTray();
  });

  after(async () => {
    await agent?.stop();
    await mock?.stop();
    await host?.stop();
  });

  it("the signed-out panel is as high as its content and stays shown when it loses focus", async () => {
    await waitFor(tray, { what: "the tray panel to show" });
    await session.waitForElement(() => session.css("input[type=email]"), { what: "the sign-in form" });
    const g = await trayFitsContent("sign-in form");
    assert.ok(g.height < 628, `the sign-in panel is ${g.height} px high`);
    // Under a compositing manager the window has an alpha channel, so its margins show through.
    const depth = Number(x("xwininfo", ["-id", tray()]).match(/Depth:\s+(\d+)/)[1]);
    assert.equal(depth, process.env.QM_COMPOSITED ? 32 : 24);

    // The language list is a native popup that takes the focus; choosing from it with the keys
    // closes it again.
    const select = await session.execute(
      `const r = document.querySelector('select[aria-label="Language"]').getBoundingClientRect();
       return { x: Math.round(r.x + r.width / 2), y: Math.round(r.y + r.height / 2) };`,
    );
    const visible = () => visibleWindows("--name", "");
    const before = visible();
    xdo("mousemove", g.x + select.x, g.y + select.y);
    // A click that lands while the window is still taking the focus opens nothing.
    await waitFor(() => xdo("getactivewindow") === tray(), { what: "the panel to take the focus" });
    await waitFor(() => session.execute("return document.hasFocus()"), { what: "the page to have the focus" });
    xdo("click", 1);
    const popup = await waitFor(() => visible().find((id) => !before.includes(id)) ?? null, {
      what: "the language list to open",
    });
    xdo("key", "Escape");
    await waitFor(() => !existsSyncWindow(popup), { what: "the language list to close" });
    assert.ok(geometry(tray()).viewable, "the panel hid when the language list opened");

    // Another window takes the focus: the panel stays.
    const other = spawn("xmessage", ["-geometry", "+40+40", "another window"], { stdio: "ignore" });
    try {
      const id = await waitFor(() => visibleWindows("--pid", other.pid, "--name", "xmessage")[0] ?? null, { what: "the other window" });
      xdo("windowactivate", "--sync", id);
      await waitFor(() => xdo("getactivewindow") === id, { what: "the other window to take the focus" });
      assert.ok(tray(), "the panel hid when it lost the focus");
    } finally {
      other.kill();
    }
  });

  it("signed in, the panel follows the away menu both ways and is placed with its current height", async () => {
    await signInWithTheForm(session);
    await session.waitForElement(() => session.css(".pill.away"), { timeoutMs: 20000, what: "the signed-in panel" });
    const closed = await trayFitsContent("signed in");

    await (await session.css(".pill.away")).click();
    await session.waitForElement(() => session.css(".away-menu .chip"), { what: "the away-reason menu" });
    const open = await trayFitsContent("away menu open");
    assert.ok(open.height > closed.height, `${open.height} after ${closed.height}`);

    await (await session.css(".away-menu .chip")).click();
    await waitFor(async () => (await session.execute(`return document.querySelector(".away-menu") === null`)) || null, {
      what: "the away-reason menu to close",
    });
    const shut = await trayFitsContent("away menu closed");
    assert.ok(shut.height < open.height, `${shut.height} after ${open.height}`);

    // A click on the icon at the bottom edge, the pointer on it as for a real click (a point far
    // from the pointer and on no panel is no icon's): the panel's lower edge sits 4 px above it.
    xdo("mousemove", 1800, 1075);
    if (tray()) {
      await host.activate(1800, 1075);
      await waitFor(() => !tray(), { what: "the click to hide the panel" });
    }
    await host.activate(1800, 1075);
    const placed = await waitFor(() => tray() && geometry(tray()), { what: "the click to show the panel" });
    assert.equal(placed.y + placed.height, 1075 - 4, JSON.stringify(placed));
    assert.equal(placed.x, 1920 - 324 - 8);
  });

  it("the widget follows its panels both ways, narrows from both edges and comes back where it was", async () => {
    await toWidget();
    const id = await waitFor(widget, { timeoutMs: 20000, what: "the widget" });
    const at = geometryOf(id);
    await at("the collapsed pill, 520 x 42", (g) => g.width === 520 && g.height === 42);

    const team = await session.waitForElement(() => session.byName("Show online teammates"), { what: "the team button" });
    await waitFor(async () => (await team.text()).includes("1/1"), { timeoutMs: 20000, what: "the teammate" });
    await team.click();
    const pill = () => session.execute(`return document.querySelector(".pill").scrollHeight`);
    await waitFor(async () => {
      const h = await pill();
      return h > 42 && geometry(id).height === h;
    }, { what: "the widget to grow to its team panel" });
    await team.click();
    await at("the widget back at 42 px", (g) => g.height === 42 && g.width === 520);

    // The east handle pulled in and out; the west one in, past the minimum, and out again.
    let g = geometry(id);
    await drag(g.x + g.width - 6, g.y + 21, -100, 0);
    g = await at("the east handle to narrow it", (n) => n.width === 420 && n.x === g.x);
    await drag(g.x + g.width - 6, g.y + 21, 60, 0);
    g = await at("the east handle to widen it", (n) => n.width === 480 && n.x === g.x);
    const start = g;
    await drag(g.x + 6, g.y + 21, 100, 0);
    g = await at("the west handle to narrow it and move it right", (n) => n.width === 380 && n.x === start.x + 100);
    await drag(g.x + 6, g.y + 21, 150, 0);
    g = await at("the west handle to stop at 320 px", (n) => n.width === 320 && n.x === start.x + 160);
    assert.equal(g.height, 42);
    await drag(g.x + 6, g.y + 21, -80, 0);
    g = await at("the west handle to widen it and move it left", (n) => n.width === 400 && n.x === start.x + 80);

    // Moved, hidden from its close button, shown from the tray panel's footer: where it was.
    xdo("windowmove", "--sync", id, 300, 500);
    const moved = await at("the widget to move", (n) => n.x === 300 && n.y === 500);
    await (await session.byName("Hide widget")).click();
    await waitFor(() => !widget(), { what: "the widget to hide" });
    assert.equal(agent.persistedConfig().widget_visible, false);
    await toTray();
    await (await session.byName("Toggle floating widget")).click();
    const back = await waitFor(() => widget() && geometry(widget()), { what: "the widget to show again" });
    assert.deepEqual({ x: back.x, y: back.y, width: back.width, height: back.height }, {
      x: moved.x,
      y: moved.y,
      width: moved.width,
      height: 42,
    });
  });

  it("after a drag of the widget's body, the first press on a handle resizes", async () => {
    await toWidget();
    const id = await waitFor(widget, { timeoutMs: 20000, what: "the widget" });
    const at = geometryOf(id);
    // Beside the avatar lies the bar itself, which moves the window.
    const body = await session.execute(
      `const r = document.querySelector(".avatar").getBoundingClientRect();
       return { x: Math.round(r.right + 6), y: Math.round(r.top + r.height / 2) };`,
    );
    let g = geometry(id);
    await dragWindow(session, id, g.x + body.x, g.y + body.y, 120, 60);
    g = await at("the window manager's move", (n) => n.x === g.x + 120 && n.y === g.y + 60);
    // The window manager took the release of that press; the page never saw it.
    await drag(g.x + g.width - 6, g.y + 21, -60, 0);
    g = await at("the east handle to narrow it at the first press", (n) => n.width === g.width - 60 && n.x === g.x && n.y === g.y);
    await drag(g.x + 6, g.y + 21, -40, 0);
    await at("the west handle next", (n) => n.width === g.width + 40 && n.x === g.x - 40);
  });

  it("the audit export is saved into the download folder under a name of its own", async () => {
    await toTray();
    await session.navigate("qm://localhost/audit");
    await session.waitForElement(() => session.byName("Export JSON"), { what: "the audit view" });
    const downloads = join(agent.root, "home", "Downloads");
    // What the member sees there: a download is written under a hidden name until it is whole.
    const files = () => (existsSync(downloads) ? readdirSync(downloads).filter((f) => !f.startsWith(".")).sort() : []);

    // Refused: a download the page points at another address.
    await session.execute(
      `const a = document.createElement("a"); a.href = arguments[0]; a.download = "off-site.json";
       document.body.append(a); a.click(); a.remove();`,
      [`${mock.baseUrl}/export.json`],
    );
    // Two exports in the same millisecond: the second does not replace the first.
    const expected = await session.executeAsync(
      `const done = arguments[arguments.length - 1];
       window.__QM_INTERNALS__.invoke("export_audit_json", {}).then(done, (e) => done({ error: String(e) }));`,
    );
    assert.equal(typeof expected, "string");
    await session.execute(`Date.now = () => 1700000000000;`);
    await (await session.byName("Export JSON")).click();
    await waitFor(() => files().length === 1 || null, { what: "the first export" });
    await (await session.byName("Export JSON")).click();
    await waitFor(() => files().length === 2 || null, { what: "the second export" });
    assert.deepEqual(files(), ["quillmarsh-audit-1700000000000 (1).json", "quillmarsh-audit-1700000000000.json"]);
    for (const f of files()) {
      const saved = JSON.parse(readFileSync(join(downloads, f), "utf8"));
      assert.ok(Array.isArray(saved));
      assert.deepEqual(saved.slice(-JSON.parse(expected).length), JSON.parse(expected).slice(-saved.length));
    }
    assert.deepEqual(await mock.requests("/export.json"), []);
    // The member is told where each file went.
    const told = await waitFor(async () => ((await host.notifications()).length >= 2 ? host.notifications() : null), {
      what: "the notifications of both exports",
    });
    assert.deepEqual(
      told.map((n) => n.body),
      files()
        .reverse()
        .map((f) => `${f} \u2014 ${downloads}`),
    );
    assert.equal(told[0].summary, "Download saved");
    await session.navigate("qm://localhost/tray");
  });

  it("a widget closed by the window manager is stored as hidden and comes back from the tray", async () => {
    await toTray();
    await session.waitForElement(() => session.byName("Toggle floating widget"), { what: "the tray footer" });
    if (!widget()) await (await session.byName("Toggle floating widget")).click();
    const id = await waitFor(widget, { what: "the widget" });
    await waitFor(() => agent.persistedConfig().widget_visible === true || null, { what: "the widget stored as shown" });
    xdo("windowactivate", "--sync", id);
    xdo("key", "--clearmodifiers", "alt+F4");
    await waitFor(() => !widget(), { what: "the window manager's close" });
    await waitFor(() => agent.persistedConfig().widget_visible === false || null, { what: "the widget stored as hidden" });
    // What the agent and the X server had when a press did not bring the widget back.
    const state = () => {
      let window;
      try {
        window = `${JSON.stringify(geometry(id))} ${x("xprop", ["-id", id, "WM_STATE", "_NET_WM_STATE"]).replace(/\s+/g, " ")}`;
      } catch (err) {
        window = err.message;
      }
      return `stored as shown: ${agent.persistedConfig().widget_visible}; its window: ${window}; the agent: ${agent.output.slice(-3000)}`;
    };
    await (await session.byName("Toggle floating widget")).click();
    await waitFor(widget, { what: "the widget to show again" }).catch((e) => {
      throw new Error(`${e.message}; ${state()}`);
    });
    assert.equal(agent.persistedConfig().widget_visible, true);
  });

  it("a shown panel destroyed by another X client is built again and the agent runs on", async () => {
    const id = tray() ?? (await host.activate(1800, 1075), await waitFor(tray, { what: "the tray panel" }));
    xdo("windowclose", id);
    await waitFor(() => tray() !== id || null, { what: "the panel to go" });
    assert.equal(agent.child.proc.exitCode, null, `the agent ended: ${agent.output.slice(-2000)}`);
    // The tray answers and shows a new panel with its page.
    if (tray()) {
      await host.activate(1800, 1075);
      await waitFor(() => !tray(), { what: "the click to hide the rebuilt panel" });
    }
    await host.activate(1800, 1075);
    const rebuilt = await waitFor(tray, { what: "the panel built again" });
    assert.notEqual(rebuilt, id);
    await toTray();
    await session.waitForElement(() => session.css(".pill.away"), { timeoutMs: 20000, what: "the rebuilt panel's page" });
    // Its core still beats: going offline from the rebuilt page sends the offline beat.
    // The switch stays disabled until the rebuilt page has read the online flag; a press before
    // that does nothing, so press it once it can be pressed, as a member would.
    const usableSwitch = async () => {
      const element = await session.css("button[role=switch]");
      return (await element.enabled()) ? element : null;
    };
    const toggle = await session.waitForElement(usableSwitch, { timeoutMs: 20000, what: "the rebuilt panel's online switch enabled" });
    const beats = (await mock.requests("/api/agent/heartbeat")).length;
    await toggle.click();
    await waitFor(async () => (await mock.requests("/api/agent/heartbeat")).length > beats || null, {
      timeoutMs: 20000,
      what: "a heartbeat after the panel was lost",
    });
    assert.equal(agent.child.proc.exitCode, null);
  });
});

function existsSyncWindow(id) {
  try {
    return /IsViewable/.test(x("xwininfo", ["-id", id]));
  } catch {
    return false;
  }
}
