// The real agent's pages outlive their web process: killed the way a WebKit crash or the
// out-of-memory killer ends it, the process that the tray panel and the widget share is replaced,
// both pages load again, the widget answers a click and the tray panel draws its page.
import assert from "node:assert/strict";
import { readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";

import { missingDesktop, signInWithTheForm, startMemberDesktop, teamSnapshot } from "./fixture.js";
import { waitFor } from "./webdriver.js";
import { geometry, windowOf, x, xdo } from "./x11.js";

const skip = missingDesktop();

// The web processes under `pid` (WebKit may start them through a sandbox helper).
function webProcesses(pid) {
  const parent = new Map();
  const name = new Map();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const m = readFileSync(`/proc/${entry}/stat`, "utf8").match(/^(\d+) \((.*)\) \S+ (\d+)/);
      if (m) {
        parent.set(Number(m[1]), Number(m[3]));
        name.set(Number(m[1]), m[2]);
      }
    } catch {
      // gone meanwhile
    }
  }
  const below = (p) => {
    for (let up = parent.get(p); up; up = parent.get(up)) if (up === pid) return true;
    return false;
  };
  return [...name].filter(([p, n]) => n === "WebKitWebProces" && below(p)).map(([p]) => p);
}

describe("a web process that ends", { skip: skip ?? false }, () => {
  let desktop;
  let session;
  let pid;

  const toTray = () => session.switchToWindowByUrl((url) => new URL(url).pathname === "/tray", { timeoutMs: 20000 });
  const toWidget = () => session.switchToWindowByUrl((url) => new URL(url).pathname === "/widget/compact", { timeoutMs: 20000 });
  const host = () => desktop.host;

  before(async () => {
    const team = { id: "team-wp", name: "Web process", slug: "wp" };
    desktop = await startMemberDesktop({
      team,
      snapshot: teamSnapshot({ team: team.id, name: team.name, slug: team.slug, me: "me-wp" }),
      env: { QUILLMARSH_LOG: "info", NO_COLOR: "1" },
    });
    session = desktop.agent.session;
    pid = desktop.agent.child.proc.pid;
  });

  after(() => desktop?.stop());

  it("is replaced, and the tray panel and the widget both answer again", async () => {
    await toTray();
    await signInWithTheForm(session);
    await toWidget();
    await session.waitForElement(() => session.byName("Show online teammates"), { what: "the widget's team button" });
    const widget = await waitFor(() => windowOf(pid, "Quillmarsh widget"), { what: "the widget on screen" });
    const closed = geometry(widget);

    // The panel is hidden, as a member leaves it: shown again after the kill, it must not be blank.
    if (windowOf(pid, "Quillmarsh")) {
      await host().activate(1800, 1075);
      await waitFor(() => !windowOf(pid, "Quillmarsh"), { what: "the tray panel to hide" });
    }

    const before = webProcesses(pid);
    assert.equal(before.length, 1, `the two windows share one web process: ${before}`);
    const loads = (await desktop.mock.requests("/api/agent/bootstrap")).length;
    process.kill(before[0], "SIGKILL");
    // WebDriver's session ends with the pages' process, so from here on the pages are judged as
    // the member sees them: on the X server.
    await waitFor(() => webProcesses(pid).some((p) => !before.includes(p)), { timeoutMs: 30000, what: "a new web process" });
    // Each page fetches the team's snapshot as it loads.
    await waitFor(async () => (await desktop.mock.requests("/api/agent/bootstrap")).length >= loads + 2, {
      timeoutMs: 30000,
      intervalMs: 250,
      what: "both pages to load again",
    });

    const after = webProcesses(pid);
    assert.equal(after.length, 1, `the two pages share one web process again: ${after}`);

    // The widget's new page answers a click: its team panel opens and the window grows for it.
    await waitFor(
      () => {
        xdo("mousemove", "--window", widget, closed.width - 62, 21, "click", 1);
        return waitFor(() => geometry(widget).height > closed.height, { timeoutMs: 3000, what: "the team panel" }).catch(() => null);
      },
      { timeoutMs: 30000, what: "the widget's page to answer a click" },
    );

    // The tray panel shown again draws its page.
    await host().activate(1800, 1075);
    const panel = await waitFor(() => windowOf(pid, "Quillmarsh"), { what: "the tray panel to show" });
    const shot = join(desktop.agent.root, "panel.png");
    await waitFor(
      () => {
        x("import", ["-window", panel, shot]);
        return Number(x("identify", ["-format", "%k", shot])) > 8;
      },
      { timeoutMs: 20000, intervalMs: 500, what: "the tray panel to draw its page" },
    );

    const output = desktop.agent.output;
    const reloads = output.split("\n").filter((l) => l.includes("web process ended; loading the page again"));
    assert.equal(reloads.length, 2, `one reload per window:\n${output}`);
    assert.ok(reloads.some((l) => l.includes("window=tray")) && reloads.some((l) => l.includes("window=widget-compact")), reloads.join("\n"));
  });
});
