// A member's way through the real tray panel: sign in through the form against the mock service,
// see the main panel, pick a task, go offline, sign out.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";

import { Agent, MockService, TrayHost, missingDesktop } from "./fixture.js";
import { waitFor, xpathLiteral } from "./webdriver.js";

const skip = missingDesktop();

const TEAM = { id: "team-1", name: "Core Team", slug: "core" };
const USER = { id: "user-1", display_name: "Ana Souza", email: "ana@example.com", locale: "en" };
const TASK = {
  id: "task-7",
  provider: "jira",
  external_id: "10007",
  external_key: "QM-7",
  title: "Ship the tray panel",
  url: "https://example.test/browse/QM-7",
};

const ownRow = {
  user_id: USER.id,
  display_name: USER.display_name,
  email: USER.email,
  role: "admin",
  status: "online",
  manual_status: null,
  away_reason: null,
  last_seen_at: new Date().toISOString(),
  idle_since: null,
  current: null,
};

function bootstrap(current) {
  return {
    user: USER,
    role: "admin",
    team: TEAM,
    tasks: [TASK],
    current,
    team_snapshot: [ownRow],
    activity_today: { active_seconds: 0, idle_seconds: 0 },
  };
}

describe("signing in and out through the tray panel", { skip: skip ?? false }, () => {
  let mock;
  let host;
  let agent;
  let session;

  const json = (status, body) => ({ status, json: body });
  // The element whose own text is `text`, once it shows.
  const shown = (text, what = text) =>
    session.waitForElement(() => session.xpath(`//*[normalize-space(text())=${xpathLiteral(text)}]`), {
      what: `"${what}"`,
      timeoutMs: 20000,
    });

  before(async () => {
    host = await TrayHost.start();
    mock = await MockService.start();
    await mock.on("POST", "/api/auth/device/login", json(200, {
      access_token: "access-1",
      expires_in: 3600,
      refresh_token: "refresh-1",
      team_id: TEAM.id,
      team_slug: TEAM.slug,
      team_name: TEAM.name,
    }));
    await mock.on("POST", "/api/auth/device/refresh", json(200, { access_token: "access-2", expires_in: 3600 }));
    await mock.on("POST", "/api/agent/heartbeat", json(200, {}));
    await mock.on("POST", "/api/agent/audit-summary", json(200, {}));
    await mock.on("GET", "/api/agent/bootstrap", json(200, bootstrap(null)));
    await mock.on("GET", "/api/tasks/suggested", json(200, { tasks: [] }));
    await mock.on("POST", "/api/tasks/select", json(200, { ok: true, idempotent: false }));
    await mock.on("POST", "/api/tasks/clear", json(200, {}));
    agent = await Agent.start({ mock });
    session = agent.session;
    await session.switchToWindowByUrl((url) => new URL(url).pathname === "/tray");
  });

  after(async () => {
    try {
      await agent?.stop();
    } finally {
      await mock?.stop();
      await host?.stop();
    }
  });

  it("signs in through the form and shows the member's name and team", async () => {
    const email = await session.waitForElement(() => session.css("input[type=email]"), { what: "the e-mail field", timeoutMs: 20000 });
    await email.type("  ana@example.com ");
    await (await session.css("input[type=password]")).type("correct horse");
    await (await session.xpath("//button[@type='submit']")).click();
    await shown("Ana Souza");
    await shown("Core Team · admin");
    const [login] = await mock.requests("/api/auth/device/login");
    const body = JSON.parse(login.body);
    assert.equal(body.email, "ana@example.com");
    assert.equal(body.password, "correct horse");
    assert.equal(body.device_label, "Desktop agent");
  });

  it("picks a task and shows it as current after the reload", async () => {
    await mock.on("GET", "/api/agent/bootstrap", json(200, bootstrap({ ...TASK, selected_at: new Date().toISOString() })));
    await (await session.byName("Pick a task")).click();
    const row = await session.waitForElement(() => session.xpath(`//button[contains(normalize-space(.), ${xpathLiteral(TASK.title)})]`), {
      what: "the assigned task in the picker",
    });
    await row.click();
    await shown("Change task");
    await shown(TASK.title);
    const selects = await mock.requests("/api/tasks/select");
    assert.equal(selects.length, 1);
    const body = JSON.parse(selects[0].body);
    assert.equal(body.externalTaskId, TASK.id);
    assert.equal(body.teamId, TEAM.id);
  });

  it("switches offline and sends the offline beat", async () => {
    await mock.clear();
    await (await session.xpath("//*[@role='switch']")).click();
    await session.waitForElement(() => session.xpath("//*[@role='switch' and @aria-checked='false']"), { what: "the switch off" });
    const beat = await waitFor(
      async () => (await mock.requests("/api/agent/heartbeat")).find((r) => JSON.parse(r.body).manual_status === "offline"),
      { what: "the offline heartbeat", timeoutMs: 20000 },
    );
    assert.equal(JSON.parse(beat.body).team_id, TEAM.id);
  });

  it("signs out back to the sign-in panel", async () => {
    // Clicked from the page: the driver's own click gets no answer from this one (sign-out hides
    // the widget's window meanwhile), though the page signs out all the same.
    await session.execute("arguments[0].click()", [await session.byName("Sign out")]);
    await session.waitForElement(() => session.css("input[type=email]"), { what: "the sign-in form again" });
    assert.equal(await session.execute("return document.querySelector('input[type=email]').value"), "");
  });
});
