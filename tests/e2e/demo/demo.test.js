// The demo as a new member starts it: scripts/run.sh --demo (without building) brings up the demo
// service, the realtime service and the agent in a throw-away world; WebKitWebDriver attaches to
// the agent, signs in through the real tray panel with the credentials the README states, and
// follows the widget's team panel while a teammate changes. Once the agent quits, nothing of the
// demo may be left running.
//
// QM_DEMO_OWN_DISPLAY=1 runs it without a display, so run.sh starts a virtual one of its own.
// QM_DEMO_SCREENSHOTS=DIR keeps screenshots of both windows there.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { after, before, describe, it } from "node:test";
import { fileURLToPath } from "node:url";

import { freePort, listening } from "../webdriver/fixture.js";
import { call, createSession, waitFor } from "../webdriver/webdriver.js";

const repo = join(dirname(fileURLToPath(import.meta.url)), "../../..");
const team = JSON.parse(readFileSync(join(repo, "tests/tools/demo/team.json"), "utf8"));
const ownDisplay = process.env.QM_DEMO_OWN_DISPLAY === "1";
const screenshots = process.env.QM_DEMO_SCREENSHOTS;

const skip = !process.env.QM_BINARY_DIR
  ? "QM_BINARY_DIR is not set"
  : !ownDisplay && !process.env.DISPLAY
    ? "needs the test desktop"
    : (await listening(3000))
      ? "port 3000 is taken"
      : null;

// The processes that carry this demo's world in their environment.
function demoProcesses(root) {
  const marker = `QM_DEMO_ROOT=${root}`;
  const found = [];
  for (const pid of readdirSync("/proc").filter((p) => /^\d+$/.test(p))) {
    try {
      if (readFileSync(`/proc/${pid}/environ`, "latin1").split("\0").includes(marker)) {
        found.push(`${pid} ${readFileSync(`/proc/${pid}/comm`, "utf8").trim()}`);
      }
    } catch {
      // gone meanwhile, or not ours to read
    }
  }
  return found;
}

describe("the demo behind scripts/run.sh --demo", { skip: skip ?? false }, () => {
  let run;
  let output = "";
  let exited;
  let info;
  let driver;
  let session;
  const scratch = mkdtempSync(join(tmpdir(), "qm-demo-test-"));

  // The demo team as the demo service holds it, with what it counted.
  const state = async () => {
    const r = await fetch(`${info.control_url}/demo/state`, { signal: AbortSignal.timeout(5000) });
    if (!r.ok) throw new Error(`/demo/state: ${r.status} ${await r.text()}`);
    return r.json();
  };
  const windowAt = (path, timeoutMs = 20000) =>
    session.switchToWindowByUrl((url) => new URL(url).pathname === path, { timeoutMs });
  const shot = async (name) => {
    if (!screenshots) return;
    mkdirSync(screenshots, { recursive: true });
    writeFileSync(join(screenshots, `${name}.png`), Buffer.from(await session.cmd("GET", "/screenshot"), "base64"));
  };

  before(async () => {
    const inspectorPort = await freePort();
    const env = {
      ...process.env,
      QM_DEMO_INFO: join(scratch, "info.json"),
      QM_DEMO_MOVE_SECONDS: "2",
      WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspectorPort}`,
      // What the agent's background loops hold at exit is not a leak (sanitizer build).
      ASAN_OPTIONS: `${process.env.ASAN_OPTIONS ? `${process.env.ASAN_OPTIONS}:` : ""}detect_leaks=0`,
    };
    if (ownDisplay) delete env.DISPLAY;
    run = spawn(join(repo, "scripts/run.sh"), ["--demo", "--no-build", "--automation"], {
      env,
      stdio: ["ignore", "pipe", "pipe"],
    });
    run.stdout.on("data", (d) => (output += d));
    run.stderr.on("data", (d) => (output += d));
    exited = new Promise((resolve) => run.once("exit", (code, signal) => resolve({ code, signal })));
    try {
      info = await waitFor(() => existsSync(env.QM_DEMO_INFO) && JSON.parse(readFileSync(env.QM_DEMO_INFO, "utf8")), {
        timeoutMs: 30000,
        what: "the demo to start the agent",
      });
      const driverPort = await freePort();
      driver = spawn(process.env.WEBKIT_WEBDRIVER || "WebKitWebDriver", [
        `--port=${driverPort}`,
        `--target=127.0.0.1:${inspectorPort}`,
      ]);
      const driverUrl = `http://127.0.0.1:${driverPort}`;
      await waitFor(() => call(driverUrl, "GET", "/status", undefined, { timeoutMs: 2000 }).then((s) => s.ready), {
        timeoutMs: 15000,
        what: "WebKitWebDriver to listen",
      });
      session = await waitFor(() => createSession(driverUrl, {}, { timeoutMs: 20000 }), {
        timeoutMs: 30000,
        intervalMs: 200,
        what: "a WebDriver session on the agent",
      });
    } catch (e) {
      throw new Error(`${e.message}\n--- run.sh output ---\n${output}`);
    }
  });

  after(async () => {
    await session?.delete();
    driver?.kill();
    if (run.exitCode === null && run.signalCode === null) run.kill("SIGTERM");
    rmSync(scratch, { recursive: true, force: true });
  });

  it("signs in with the stated credentials through the tray panel and opens the widget", async () => {
    await windowAt("/tray");
    const email = await session.waitForElement(() => session.css("input[type=email]"), {
      what: "the sign-in form",
      timeoutMs: 20000,
    });
    await email.type(team.credentials.email);
    await (await session.css("input[type=password]")).type(team.credentials.password);
    await (await session.xpath("//button[@type='submit']")).click();
    await session.waitForElement(() => session.byText(team.member.display_name), {
      what: "the member's name in the tray panel",
      timeoutMs: 20000,
    });
    await shot("tray-signed-in");
    await windowAt("/widget/compact");
    assert.equal((await state()).counts.sign_ins, 1);
  });

  it("shows the team in the widget and a teammate's change as it arrives", async () => {
    await windowAt("/widget/compact");
    const teamButton = await session.waitForElement(() => session.byName("Show online teammates"), {
      what: "the team button",
    });
    await teamButton.click();
    const [first] = team.teammates[0].display_name.split(" ");
    await session.waitForElement(() => session.byText(first), { what: `${first}'s row`, timeoutMs: 20000 });

    // The demo moves the team by itself; a task no teammate had at the start shows up when a
    // change reaches the widget.
    const atStart = new Set(team.teammates.map((m) => m.current).filter(Boolean));
    const fresh = team.tasks.filter((t) => !atStart.has(t.id)).map((t) => t.title);
    const seen = await waitFor(
      async () => {
        const text = await session.execute("return document.body.innerText");
        return fresh.find((title) => text.includes(title)) ?? null;
      },
      { timeoutMs: 60000, intervalMs: 200, what: `one of ${fresh.join(", ")} in the team panel` },
    );
    assert.ok(fresh.includes(seen));
    await shot("widget-team");
  });

  it("counts the agent's heartbeats", async () => {
    const counted = await waitFor(
      async () => {
        const s = await state();
        return s.counts.heartbeats > 0 && s;
      },
      { timeoutMs: 45000, what: "a heartbeat counted by the demo service" },
    );
    assert.equal(counted.last_heartbeat.team_id, team.team.id);
  });

  it("leaves nothing of the demo running once the agent quits", async () => {
    // What the check below must not find any more: the agent, the demo service, the realtime
    // service (node) and the private bus.
    const running = demoProcesses(info.root).map((p) => p.split(" ")[1]);
    for (const name of ["quillmarsh-agen", "quillmarsh-mock", "node", "dbus-daemon"]) {
      assert.ok(running.includes(name), `${name} among ${running.join(", ")}`);
    }
    await session.delete();
    session = null;
    process.kill(info.agent_pid, "SIGTERM");
    const { code } = await Promise.race([
      exited,
      new Promise((_, reject) => setTimeout(() => reject(new Error(`run.sh did not end:\n${output}`)), 30000)),
    ]);
    assert.equal(code, 0, output);
    let left = [];
    await waitFor(
      () => {
        left = demoProcesses(info.root);
        return left.length === 0;
      },
      { timeoutMs: 15000, what: "the demo's processes to end" },
    ).catch((e) => assert.fail(`${e.message}: ${left.join(", ")}`));
    assert.equal(existsSync(info.root), false, "the throw-away home is removed");
    assert.equal(await listening(3000), false, "the realtime service is gone");
  });
});
