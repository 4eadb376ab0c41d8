// The real agent's compact widget and its team channel, driven over WebDriver: a sign-in in the
// tray window opens the widget, whose page joins the team's channel on the test realtime service
// (tests/tools/realtime) under the agent's own content-security policy. The service listens on
// localhost:3000, the one plain-HTTP source the policy admits (the shell adds its ws:// twin), so
// the shipped policy stays as it is.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";

import { startRealtimeService } from "../../tools/realtime/realtime_service.mjs";
import { Agent, MockService, TrayHost, listening, missingDesktop, scriptMember, signInWithTheForm, teamSnapshot } from "./fixture.js";
import { waitFor } from "./webdriver.js";

const REALTIME_PORT = 3000;
const skip = missingDesktop() ?? ((await listening(REALTIME_PORT)) ? `port ${REALTIME_PORT} is taken` : null);

const TEAM = "team-e2e";
const TOPIC = `realtime:team:${TEAM}`;
const snapshot = () => teamSnapshot({ team: TEAM, name: "E2E", slug: "e2e", me: "me-e2e" });

describe("compact widget with the team channel", { skip: skip ?? false }, () => {
  let mock;
  let host;
  let realtime;
  let agent;
  let session;

  before(async () => {
    realtime = await startRealtimeService({ host: "127.0.0.1", port: REALTIME_PORT });
    host = await TrayHost.start();
    mock = await MockService.start();
    await scriptMember(mock, {
      team: { id: TEAM, slug: "e2e", name: "E2E" },
      snapshot: snapshot(),
      routes: [["GET", "/api/agent/realtime-token", { status: 200, json: { token: "realtime-e2e", expires_at: Math.floor(Date.now() / 1000) + 3600 } }]],
    });
    agent = await Agent.start({
      mock,
      env: { QUILLMARSH_SUPABASE_URL: `http://localhost:${REALTIME_PORT}`, QUILLMARSH_SUPABASE_ANON_KEY: "anon-e2e" },
    });
    session = agent.session;
  });

  // Everything is stopped even when one stop fails, so no server keeps the test process alive.
  after(async () => {
    const failures = [];
    for (const stop of [() => agent?.stop(), () => mock?.stop(), () => host?.stop(), () => realtime?.close()]) {
      await Promise.resolve()
        .then(stop)
        .catch((e) => failures.push(e));
    }
    if (failures.length) throw failures[0];
  });

  it("opens from the tray's sign-in, joins the team channel and publishes its presence there", async () => {
    await session.switchToWindowByUrl((url) => new URL(url).pathname === "/tray");
    await signInWithTheForm(session);
    await session.switchToWindowByUrl((url) => new URL(url).pathname === "/widget/compact", { timeoutMs: 20000 });

    const join = await realtime.hub
      .waitFor(() => realtime.hub.framesOf("phx_join", TOPIC)[0], 30000, "the widget's join")
      .catch(async (e) => {
        const token = await session.executeAsync(
          `const done = arguments[arguments.length - 1];
           window.__QM_INTERNALS__.invoke("get_realtime_bootstrap", {}).then((v) => done(v), (e) => done({ error: String(e) }));`,
        );
        const requests = await mock.requests("/api/agent/realtime-token");
        throw new Error(`${e.message}; the page's token: ${JSON.stringify(token)}; token requests: ${requests.length}`);
      });
    assert.equal(join.query.apikey, "anon-e2e");
    assert.equal(join.payload.access_token, "realtime-e2e");
    assert.equal(join.payload.config.private, true);
    assert.equal(join.payload.config.presence.key, "me-e2e");
    assert.equal(join.payload.config.presence.enabled, true);
    // The tray window's page and the widget's each keep a channel of their own, on connections
    // of their own: two connections joining and tracking means the widget's track arrived too.
    const tracked = await realtime.hub.waitFor(
      () => {
        const joined = new Set(realtime.hub.framesOf("phx_join", TOPIC).map((f) => f.conn));
        const tracks = realtime.hub.framesOf("presence", TOPIC).filter((f) => joined.has(f.conn));
        return new Set(tracks.map((f) => f.conn)).size >= 2 ? tracks : null;
      },
      30000,
      "a presence track from both windows",
    );
    for (const track of tracked) {
      assert.equal(track.payload.event, "track");
      assert.equal(track.payload.payload.status, "online");
    }
  });

  it("shows a teammate's task and status as the service broadcasts them", async () => {
    await session.switchToWindowByUrl((url) => new URL(url).pathname === "/widget/compact");
    const teamButton = await session.waitForElement(() => session.byName("Show online teammates"), { what: "the team button" });
    await waitFor(async () => (await teamButton.text()).includes("1/1"), { timeoutMs: 20000, what: "the snapshot's teammate" });
    await teamButton.click();
    await session.waitForElement(() => session.byText("Ugo"), { what: "the teammate's row" });

    const delivered = realtime.hub.broadcast(TOPIC, "task_changed", {
      user_id: "u2",
      title: "Ship the release",
      provider: "manual",
      external_id: "m-1",
      selected_at: new Date().toISOString(),
    });
    assert.equal(delivered, 2);
    await session.waitForElement(() => session.byText("Ship the release"), { timeoutMs: 15000, what: "the broadcast task" });

    realtime.hub.broadcast(TOPIC, "presence_changed", { user_id: "u2", status: "meeting" });
    await session.waitForElement(() => session.byText("In a meeting"), { timeoutMs: 15000, what: "the broadcast status" });
  });
});
