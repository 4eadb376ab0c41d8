// The real agent on one of the desktops members use (tests/e2e/desktop.sh names it in
// QM_DESKTOP and its tray host in QM_TRAY_HOST): its window manager, its own panel as the tray
// host, real clicks and real typing through xdotool. Where the panel opens for a click on the icon,
// for a click of another host and for a host's point that cannot be the icon, shown by a later
// start, where it stays as its page grows and shrinks with sign-in and sign-out (never in the space
// the desktop's panels reserve), that both windows show all their controls at the desktop's scale
// and text size, and that no window switcher offers them.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";

import { Agent, MockService, teamSnapshot } from "../webdriver/fixture.js";
import { waitFor } from "../webdriver/webdriver.js";
import { geometry, visibleWindows, windowOf, x, xdo } from "../webdriver/x11.js";

const desktop = process.env.QM_DESKTOP;
const host = process.env.QM_TRAY_HOST ?? "xfce4-panel";
const SCREEN = { width: 1920, height: 1080 };
const GAP = 4;
const MARGIN = 8;
// GTK moves a scaled window in its own pixels, so a position may be off by up to the scale.
const slack = Number(process.env.GDK_SCALE ?? 1);

const gdbus = (...args) => x("gdbus", ["call", "--session", ...args]);

// What the desktop's panels leave of the screen (_NET_WORKAREA), the whole screen without it.
function workArea() {
  const n = x("xprop", ["-root", "_NET_WORKAREA"]).match(/=\s*(\d+), (\d+), (\d+), (\d+)/);
  return n ? { x: +n[1], y: +n[2], width: +n[3], height: +n[4] } : { x: 0, y: 0, ...SCREEN };
}

// The agent's icon in a panel that reserves its space: the largest patch of the icon's own teal
// among the screen's strips outside the work area, where nothing but panels is (a panel's text
// may have a few such pixels at its edges).
const ICON_TEAL = "#019DB9";
function iconInPanels(scratch) {
  const wa = workArea();
  const strips = [
    { x: 0, y: 0, width: SCREEN.width, height: wa.y },
    { x: 0, y: wa.y + wa.height, width: SCREEN.width, height: SCREEN.height - wa.y - wa.height },
    { x: 0, y: 0, width: wa.x, height: SCREEN.height },
    { x: wa.x + wa.width, y: 0, width: SCREEN.width - wa.x - wa.width, height: SCREEN.height },
  ].filter((r) => r.width > 0 && r.height > 0);
  const shot = join(scratch, "screen.png");
  execFileSync("import", ["-window", "root", shot], { timeout: 30000 });
  let best = null;
  for (const r of strips) {
    const patches = x("convert", [
      shot, "-crop", `${r.width}x${r.height}+${r.x}+${r.y}`, "+repage",
      "-fuzz", "12%", "-fill", "black", "+opaque", ICON_TEAL, "-fill", "white", "-opaque", ICON_TEAL,
      "-define", "connected-components:verbose=true", "-connected-components", "8", "null:",
    ]);
    for (const [, w, h, px, py, area] of patches.matchAll(/^\s*\d+: (\d+)x(\d+)\+(\d+)\+(\d+) \S+ (\d+) srgb\(255,255,255\)$/gm)) {
      if (+area < 40 || (best && +area <= best.area)) continue;
      best = { area: +area, x: r.x + +px + Math.floor(+w / 2), y: r.y + +py + Math.floor(+h / 2) };
    }
  }
  return best && { x: best.x, y: best.y };
}

// The agent's icon as the tray host holds it: its bus name, and its centre on the screen (an
// xfce4-panel here holds nothing but the status tray, so its centre is the icon's).
function trayItem(scratch) {
  const items = gdbus(
    "--dest", "org.kde.StatusNotifierWatcher", "--object-path", "/StatusNotifierWatcher", "--method",
    "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems",
  );
  const name = items.match(/'([^'/]+)\/?[^']*'/)?.[1];
  if (!name) return null;
  if (host !== "xfce4-panel") {
    const at = iconInPanels(scratch);
    return at && { name, ...at };
  }
  const panels = x("xwininfo", ["-root", "-tree"])
    .split("\n")
    .map((l) => l.match(/"xfce4-panel": \("xfce4-panel" "Xfce4-panel"\)\s+(\d+)x(\d+)[+-]\d+[+-]\d+\s+\+(\d+)\+(\d+)/))
    .filter(Boolean)
    .map(([, w, h, px, py]) => ({ width: +w, height: +h, x: +px, y: +py }))
    .filter((p) => p.width > 16 && p.height > 16 && p.y > SCREEN.height / 2);
  if (panels.length !== 1) return null;
  const [p] = panels;
  return { name, x: p.x + Math.floor(p.width / 2), y: p.y + Math.floor(p.height / 2) };
}

function screenshot(name) {
  const dir = process.env.QM_SCREENSHOT_DIR;
  if (!dir) return;
  mkdirSync(dir, { recursive: true });
  try {
    execFileSync("import", ["-window", "root", join(dir, `${desktop}-${name}.png`)], { timeout: 30000 });
  } catch {
    // a picture for people, not a check
  }
}

describe(`the agent's windows on ${desktop}`, { skip: desktop ? false : "run by tests/e2e/desktop.sh" }, () => {
  let mock;
  let agent;
  let session;
  let pid;
  let icon;

  const tray = () => windowOf(pid, "Quillmarsh");
  const widget = () => windowOf(pid, "Quillmarsh widget");
  const toTray = () => session.switchToWindowByUrl((url) => new URL(url).pathname === "/tray");
  const toWidget = () => session.switchToWindowByUrl((url) => new URL(url).pathname === "/widget/compact", { timeoutMs: 20000 });

  // A real click on the icon in the tray host, until the panel is shown or hidden as asked.
  async function clickIcon(shown) {
    if (Boolean(tray()) === shown) {
      xdo("mousemove", icon.x, icon.y, "click", 1);
      await waitFor(() => Boolean(tray()) !== shown || null, { what: "the click to hide the panel" });
    }
    xdo("mousemove", icon.x, icon.y, "click", 1);
    return waitFor(() => Boolean(tray()) === shown || null, { what: `the click to ${shown ? "show" : "hide"} the panel` });
  }

  // Where the placement puts a panel of this size for a click at (px, py): on the side away from
  // the nearest screen edge (above a pointer near the bottom, below one near the top), centred on
  // it, held by the margin inside the work area the desktop's panels leave.
  const placedFor = (px, py, g) => {
    const wa = workArea();
    const [top, bottom, left, right] = [py, SCREEN.height - py, px, SCREEN.width - px];
    let want;
    if (Math.min(top, left, right) >= bottom) want = { x: px - g.width / 2, y: py - g.height - GAP };
    else if (Math.min(top, right) >= left) want = { x: px + GAP, y: py - g.height / 2 };
    else if (top >= right) want = { x: px - g.width - GAP, y: py - g.height / 2 };
    else want = { x: px - g.width / 2, y: py + GAP };
    const clamp = (v, start, length, size) => Math.min(Math.max(v, start + MARGIN), Math.max(start + length - size - MARGIN, start + MARGIN));
    return { x: clamp(want.x, wa.x, wa.width, g.width), y: clamp(want.y, wa.y, wa.height, g.height) };
  };
  const isPlacedFor = (px, py, g) => {
    const want = placedFor(px, py, g);
    return Math.abs(g.x - want.x) <= slack && Math.abs(g.y - want.y) <= slack;
  };
  // Nothing of the panel in the space the desktop's panels reserve.
  const assertInWorkArea = (g, what) => {
    const wa = workArea();
    assert.ok(
      g.x >= wa.x && g.y >= wa.y && g.x + g.width <= wa.x + wa.width && g.y + g.height <= wa.y + wa.height,
      `${what}: the panel at ${JSON.stringify(g)} reaches out of the work area ${JSON.stringify(wa)}`,
    );
  };
  // The panel as high as its content and where the placement puts it for a click at (px, py), the
  // icon by default (the window manager may take a moment to carry out the move), inside the work
  // area.
  async function placedAt(what, test = () => true, [px, py] = [icon.x, icon.y]) {
    let last;
    const g = await waitFor(
      async () => {
        last = await settledTray(what);
        return test(last) && isPlacedFor(px, py, last) ? last : null;
      },
      { timeoutMs: 15000, what: `the panel at the click (${what})` },
    ).catch(() => {
      const want = last && placedFor(px, py, last);
      assert.fail(`${what}: the panel at ${JSON.stringify(last)}, it should be at ${JSON.stringify(want)} for a click at ${px},${py}`);
    });
    assertInWorkArea(g, what);
    return g;
  }

  // The panel once it is as high as its content, the content's height in the window's pixels.
  async function settledTray(what) {
    return waitFor(
      async () => {
        const id = tray();
        if (!id) return null;
        const g = geometry(id);
        const [frame, inner] = await session.execute(
          `return [document.querySelector("main.frame").getBoundingClientRect().height, innerHeight]`,
        );
        return Math.abs(frame - inner) <= 1 && g.viewable ? g : null;
      },
      { timeoutMs: 15000, what: `the panel to be as high as its content (${what})` },
    );
  }

  // Every named control is inside the page's viewport, which is all the window shows.
  async function assertAllShown(names, what) {
    const outside = await session.execute(
      `const out = [];
       // A control's name: its label, or its own text without what is hidden from readers.
       const named = (e) => {
         const copy = e.cloneNode(true);
         for (const hidden of copy.querySelectorAll("[aria-hidden=true]")) hidden.remove();
         return e.getAttribute("aria-label") ?? copy.textContent.replace(/\\s+/g, " ").trim();
       };
       for (const name of arguments[0]) {
         const el = [...document.querySelectorAll("button, a, input")].find((e) => named(e) === name);
         if (!el) { out.push(name + ": missing"); continue; }
         const r = el.getBoundingClientRect();
         if (r.bottom > innerHeight + 0.5 || r.right > innerWidth + 0.5 || r.top < -0.5 || r.left < -0.5)
           out.push(name + " at " + JSON.stringify(r) + " in " + innerWidth + " x " + innerHeight);
       }
       return out;`,
      [names],
    );
    assert.deepEqual(outside, [], `${what}: controls outside the window`);
  }

  // A real click on the panel's element: its page box scaled to the window's pixels.
  async function clickInTray(selector) {
    const g = geometry(tray());
    const at = await session.execute(
      `const el = document.querySelector(arguments[0]);
       el.scrollIntoView({ block: "nearest" });
       const r = el.getBoundingClientRect();
       const k = arguments[1] / innerWidth;
       return { x: Math.round((r.x + r.width / 2) * k), y: Math.round((r.y + r.height / 2) * k) };`,
      [selector, g.width],
    );
    xdo("mousemove", g.x + at.x, g.y + at.y, "click", 1);
  }

  // Signs in as a member does: a click into each field, the keys, Return.
  async function signInByTyping() {
    for (const [selector, text] of [["input[type=email]", "mia@example.test"], ["input[type=password]", "secret"]]) {
      await clickInTray(selector);
      await waitFor(async () => (await session.execute(`return document.activeElement?.matches(arguments[0])`, [selector])) || null, {
        what: `the focus in ${selector}`,
      });
      xdo("type", "--delay", 30, text);
    }
    xdo("key", "Return");
    await session.waitForElement(() => session.css(".pill.away"), { timeoutMs: 20000, what: "the signed-in panel" });
  }

  let scratch;
  before(async () => {
    scratch = mkdtempSync(join(tmpdir(), "qm-desktops-"));
    mock = await MockService.start();
    await mock.on("POST", "/api/auth/device/login", {
      status: 200,
      json: { access_token: "at-desk", expires_in: 3600, refresh_token: "rt-desk", team_id: "team-desk", team_slug: "desk", team_name: "Desk" },
    });
    await mock.on("POST", "/api/auth/device/refresh", { status: 200, json: { access_token: "at-desk", expires_in: 3600 } });
    await mock.on("GET", "/api/agent/bootstrap", { status: 200, json: teamSnapshot({ team: "team-desk", name: "Desk", slug: "desk", me: "me-desk" }) });
    await mock.on("POST", "/api/agent/heartbeat", { status: 200, json: {} });
    await mock.on("POST", "/api/presence/manual", { status: 200, json: {} });
    await mock.on("POST", "/api/auth/device/logout", { status: 200, json: {} });
    agent = await Agent.start({ mock });
    session = agent.session;
    pid = agent.child.proc.pid;
    // Plasma's shell takes its time to lay out its panel on a software renderer: over a minute on
    // two busy cores.
    icon = await waitFor(() => trayItem(scratch), { timeoutMs: 180000, what: `${host} to show the agent's icon` });
    await toTray();
  });

  after(async () => {
    await agent?.stop();
    await mock?.stop();
    if (scratch) rmSync(scratch, { recursive: true, force: true });
  });

  it("signed out, a click on the icon opens the whole sign-in form next to it", async () => {
    await session.waitForElement(() => session.css("input[type=email]"), { what: "the sign-in form" });
    await clickIcon(true);
    await placedAt("signed out");
    screenshot("signed-out");
    await assertAllShown(["Sign in", "Forgot password?", "Continue with Google"], "signed out");
  });

  it("another host's click elsewhere opens it there, on every window manager", async () => {
    // A host at the top-left corner that sends its own logical pixels, the pointer on its icon.
    const [px, py] = [20 * slack, 10 * slack];
    await clickIcon(false);
    xdo("mousemove", px, py);
    gdbus("--dest", icon.name, "--object-path", "/StatusNotifierItem", "--method", "org.kde.StatusNotifierItem.Activate", "20", "10");
    await placedAt("the top-left click", () => true, [px, py]);
    await clickIcon(false);
  });

  it("a host's point that cannot be the icon gives way to the pointer", async () => {
    // mate-panel's (0,25): far from the pointer on the icon, and on no panel.
    await clickIcon(false);
    xdo("mousemove", icon.x, icon.y);
    gdbus("--dest", icon.name, "--object-path", "/StatusNotifierItem", "--method", "org.kde.StatusNotifierItem.Activate", "0", "25");
    await waitFor(() => Boolean(tray()) || null, { what: "the panel for the host's point" });
    await placedAt("the host's point (0,25)");
    await clickIcon(false);
  });

  it("a later start shows the panel at the pointer, inside the work area", async () => {
    await clickIcon(false);
    const wa = workArea();
    for (const [px, py] of [[700, 400], [wa.x + wa.width - 5, wa.y + wa.height - 5]]) {
      xdo("mousemove", px, py);
      // As the desktop entry's action starts it: the running agent is asked, the start ends.
      execFileSync(agent.binary, ["--action", "show-panel"], { env: agent.env, timeout: 30000, stdio: "ignore" });
      await waitFor(() => Boolean(tray()) || null, { what: "the panel shown by a later start" });
      await placedAt(`a later start with the pointer at ${px},${py}`, () => true, [px, py]);
      await clickIcon(false);
    }
  });

  it("signing in by typing grows it away from the icon, signing out shrinks it back", async () => {
    await clickIcon(true);
    const signedOut = await settledTray("signed out");
    await signInByTyping();
    await session.waitForElement(() => session.css(".team li"), { timeoutMs: 20000, what: "the team list" });
    const signedIn = await placedAt("signed in", (g) => g.height > signedOut.height);
    screenshot("signed-in");
    await assertAllShown(["Standup", "Open dashboard", "Toggle floating widget"], "signed in");

    await clickInTray('button[aria-label="Sign out"]');
    await session.waitForElement(() => session.css("input[type=email]"), { timeoutMs: 20000, what: "the sign-in form again" });
    await placedAt("after sign-out", (g) => g.height < signedIn.height);
  });

  it("the widget shows its whole pill and no window switcher offers either window", async () => {
    // Signed in (again) so the widget is there beside the panel.
    if (await session.execute(`return document.querySelector("input[type=email]") !== null`)) await signInByTyping();
    await toWidget();
    const id = await waitFor(widget, { timeoutMs: 20000, what: "the widget" });
    await waitFor(
      async () => {
        const [pill, inner] = await session.execute(`return [document.querySelector(".pill").getBoundingClientRect().bottom, innerHeight]`);
        return pill <= inner + 0.5 || null;
      },
      { what: `the widget's pill inside its window (${JSON.stringify(geometry(id))})` },
    );
    await toTray();
    await clickIcon(true);
    screenshot("both");
    // Both windows over a light and a dark backdrop, for people to look at: a window as large as
    // most of the screen behind them (the panel, shown again, comes above it; the widget is kept
    // above).
    if (process.env.QM_SCREENSHOT_DIR) {
      for (const [name, colour] of [["light", "#f4f4f4"], ["dark", "#1e1e1e"]]) {
        const title = `qm-backdrop-${name}`;
        const back = spawn(
          "xmessage",
          ["-title", title, "-geometry", `${SCREEN.width - 160}x${SCREEN.height - 160}+80+80`, "-bg", colour, "-fg", colour, "-buttons", "", " "],
          { stdio: "ignore" },
        );
        try {
          await waitFor(() => visibleWindows("--name", `^${title}$`)[0] ?? null, { what: `the ${name} backdrop` });
          await clickIcon(false);
          await clickIcon(true);
          await settledTray(`over the ${name} backdrop`);
          screenshot(`backdrop-${name}`);
        } finally {
          back.kill();
        }
      }
    }
    for (const w of [tray(), widget()]) {
      const states = x("xprop", ["-id", w, "_NET_WM_STATE"]);
      for (const state of ["_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"]) assert.match(states, new RegExp(state), w);
    }
    if (desktop !== "kwin") return;

    // KWin's Alt+Tab between two windows of the member's own: from the second, one Tab goes to
    // the first, two come back, three to the first again; the agent's windows never come up.
    const titles = ["qm-other-one", "qm-other-two"];
    const others = titles.map((title) => spawn("xmessage", ["-title", title, "-geometry", "+300+300", title], { stdio: "ignore" }));
    try {
      const ids = [];
      for (const title of titles) {
        const found = () => visibleWindows("--name", `^${title}$`)[0] ?? null;
        ids.push(await waitFor(found, { what: `the window ${title}` }));
      }
      for (const tabs of [1, 2, 3]) {
        for (const other of ids) {
          xdo("windowactivate", "--sync", other);
          await waitFor(() => xdo("getactivewindow") === other || null, { what: "the other window to take the focus" });
        }
        // As a member types it: KWin's switcher opens while Alt is held.
        const pause = (ms) => new Promise((r) => setTimeout(r, ms));
        xdo("keydown", "alt");
        for (let i = 0; i < tabs; i++) {
          await pause(300);
          xdo("key", "Tab");
        }
        await pause(300);
        xdo("keyup", "alt");
        const expected = ids[tabs % 2 === 1 ? 0 : 1];
        await waitFor(() => xdo("getactivewindow") === expected || null, { timeoutMs: 5000, what: `Alt+Tab (${tabs})` }).catch(() => {
          const active = xdo("getactivewindow");
          const name = [tray(), widget()].includes(active) ? "the agent's window" : "the window";
          const title = (id) => x("xprop", ["-id", id, "WM_NAME", "WM_CLASS"]).replace(/\n/g, " ");
          assert.fail(`Alt+Tab with ${tabs} Tab(s) went to ${name} ${title(active)}, not ${title(expected)}`);
        });
      }
    } finally {
      for (const other of others) other.kill();
    }
  });
});
