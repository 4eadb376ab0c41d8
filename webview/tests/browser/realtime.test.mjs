// The team channel, mostly seen through the compact widget, and the tray's own differences: the
// socket goes to the test realtime service through Playwright's web-socket routing.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { RealtimeHub } from "../../../tests/tools/realtime/realtime_service.mjs";
import { WebSocketServer } from "ws";
import { fail, hold, suite, until } from "./harness.mjs";
import { answers, bootstrap, iso, jiraTask, mate, ME, NOW, realtimeBootstrap, signedIn, snapshot, T0 } from "./fixtures.mjs";

let s;
before(async () => (s = await suite()));
after(() => s.close());


const TOPIC = "realtime:team:t1";

async function openWidget(extra = {}, options = {}) {
  const hub = new RealtimeHub(options.hub);
  const fake = await s.open({
    path: "/widget/compact",
    viewport: { width: 520, height: 42 },
    clock: options.clock ?? { time: T0 },
    beforeLoad: (page) => hub.route(page),
    answers: answers(snapshot({ mates: [mate("u2")] }), extra),
  });
  return { fake, hub, page: fake.page };
}

const tracks = (hub) => hub.framesOf("presence").map((f) => f.payload);

/**
 * Returns once the page has handled every frame the hub sent it so far, such as the reply to a
 * heartbeat the hub has seen: frames are handled in order, and a malformed broadcast after them
 * is dropped with a warning. Before the fake clock moves on past a heartbeat, its reply must have
 * been handled, or the client takes the beat for unanswered and connects again.
 */
async function handled(fake, hub, topic = TOPIC) {
  const dropped = () => fake.console.filter((m) => m.type === "warning" && m.text.includes("task_changed dropped")).length;
  const before = dropped();
  assert.equal(hub.broadcast(topic, "task_changed", { user_id: "barrier", title: 42 }), 1);
  await until(() => assert.equal(dropped(), before + 1));
}

/**
 * The widget with its channel on a real web socket to the pages' own origin, served by a hub.
 * plan: what each upgrade gets in turn, "serve" or "stall" (taken, never answered); served
 * after the plan runs out. clock: the page clock's install options.
 */
async function openServed(plan = [], clock = { time: T0 }) {
  const hub = new RealtimeHub();
  const wss = new WebSocketServer({ noServer: true });
  const upgrades = [];
  s.onUpgrade((req, socket, head) => {
    upgrades.push(req.url);
    if ((plan[upgrades.length - 1] ?? "serve") !== "serve") return;
    wss.handleUpgrade(req, socket, head, (ws) => {
      const conn = hub.connect((text) => ws.send(text), Object.fromEntries(new URL(req.url, "http://x").searchParams), () => ws.terminate());
      ws.on("message", (data) => conn.receive(data.toString()));
      ws.on("close", () => conn.close());
    });
  });
  const stop = () => {
    s.onUpgrade(null);
    wss.close();
  };
  try {
    const fake = await s.open({
      path: "/widget/compact",
      viewport: { width: 520, height: 42 },
      clock,
      answers: answers(snapshot({ mates: [mate("u2")] }), { get_realtime_bootstrap: { ...realtimeBootstrap(), supabase_url: s.origin } }),
    });
    return { fake, hub, page: fake.page, upgrades, stop };
  } catch (e) {
    stop();
    throw e;
  }
}

async function openTeamPanel(page) {
  await page.getByRole("button", { name: "Show online teammates" }).click();
  return page.getByRole("region", { name: "Show online teammates" });
}

describe("team channel", () => {
  it("joins the team's private channel with the member's presence key and token, then tracks", async () => {
    const { fake, hub, page } = await openWidget();
    const join = await hub.waitForFrame("phx_join");
    assert.equal(join.topic, TOPIC);
    assert.equal(join.query.apikey, "anon-key");
    assert.equal(join.payload.access_token, "tok-1");
    assert.equal(join.payload.config.private, true);
    assert.deepEqual(join.payload.config.presence, { key: "me", enabled: true });
    const track = await hub.waitForFrame("presence");
    assert.equal(track.topic, TOPIC);
    assert.equal(track.payload.type, "presence");
    assert.equal(track.payload.event, "track");
    assert.equal(track.payload.payload.status, "online");
    assert.match(track.payload.payload.at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    assert.equal(fake.callsOf("get_realtime_bootstrap").length, 1);
    // A reload that keeps team and member keeps the channel.
    await page.clock.runFor(15_000);
    await fake.waitForCall("fetch_bootstrap", 2);
    assert.equal(hub.framesOf("phx_join").length, 1);
    assert.equal(fake.callsOf("get_realtime_bootstrap").length, 1);
    await page.context().close();
  });

  it("tracks again whenever the online flag or the manual status changes", async () => {
    const { fake, hub, page } = await openWidget();
    await hub.waitForFrame("presence");
    await fake.emit("qm:online-changed", { online: false });
    await until(() => assert.equal(tracks(hub).at(-1)?.payload.status, "offline"));
    await fake.emit("qm:online-changed", { online: true });
    await until(() => assert.equal(tracks(hub).at(-1)?.payload.status, "online"));
    // The service reports a manual status: adopted, and published at once.
    fake.answer("fetch_bootstrap", snapshot({ mates: [mate("u2")], own: { manual_status: "focus" } }));
    await page.clock.runFor(15_000);
    await until(() => assert.equal(tracks(hub).at(-1)?.payload.status, "focus"));
    await page.context().close();
  });

  it("a teammate's offline broadcast holds until a load has seen them later than it came", async () => {
    const { fake, hub, page } = await openWidget();
    await hub.waitForFrame("presence");
    const panel = await openTeamPanel(page);
    await panel.getByText("u2").waitFor();
    hub.broadcast(TOPIC, "presence_changed", { user_id: "u2", status: "offline" });
    await panel.getByText("No teammates online").waitFor();
    // A load whose row was last seen before the broadcast: still offline.
    await page.clock.runFor(15_000);
    await fake.waitForReply("fetch_bootstrap", 2);
    assert.equal(await panel.getByText("No teammates online").isVisible(), true);
    // Seen after the broadcast: online again.
    fake.answer("fetch_bootstrap", () => snapshot({ mates: [mate("u2", { last_seen_at: new Date().toISOString() })] }));
    await page.clock.runFor(15_000);
    await panel.getByText("u2").waitFor();
    await page.context().close();
  });

  it("an away reason change replaces the row; the same status again changes nothing", async () => {
    const { hub, page } = await openWidget();
    await hub.waitForFrame("presence");
    const panel = await openTeamPanel(page);
    hub.broadcast(TOPIC, "presence_changed", { user_id: "u2", status: "away", away_reason: "Lunch" });
    await panel.getByText("Away · Lunch").waitFor();
    hub.broadcast(TOPIC, "presence_changed", { user_id: "u2", status: "away", away_reason: "Call" });
    await panel.getByText("Away · Call").waitFor();
    // Seen 10 s before T0: 80 s later a same-status message must not refresh the last-seen time,
    // so 20 s after that the row ages out.
    hub.broadcast(TOPIC, "presence_changed", { user_id: "u2", status: "online" });
    await panel.getByText("Online", { exact: true }).waitFor();
    const seenAt = await page.evaluate(() => Date.now());
    await page.clock.setSystemTime(seenAt + 85_000);
    hub.broadcast(TOPIC, "presence_changed", { user_id: "u2", status: "online" });
    // Messages arrive in order: once this one shows, the one before it has been handled.
    hub.broadcast(TOPIC, "task_changed", { user_id: "u2", title: "After the repeat" });
    await panel.getByText("After the repeat").waitFor();
    await page.clock.runFor(30_000);
    await panel.getByText("No teammates online").waitFor();
    await page.context().close();
  });

  it("teammates' changes that follow one within 200 ms are held and drawn together, in order, when it ends", async () => {
    const { fake, hub, page } = await openWidget(
      { fetch_bootstrap: snapshot({ mates: [mate("u2"), mate("u3")] }) },
      { clock: { time: T0, paused: true } },
    );
    await hub.waitForFrame("presence");
    const panel = await openTeamPanel(page);
    const row = (name) => panel.locator("li").filter({ hasText: name });
    hub.broadcast(TOPIC, "presence_changed", { user_id: "u3", status: "away", away_reason: null });
    await row("u3").getByText("Away").waitFor();
    hub.broadcast(TOPIC, "presence_changed", { user_id: "u2", status: "away", away_reason: null });
    hub.broadcast(TOPIC, "task_changed", { user_id: "u2", title: "Held task" });
    hub.broadcast(TOPIC, "presence_changed", { user_id: "u2", status: "meeting" });
    // The page clock stands still: the frames arrive, and the hold does not end. Messages are handled
    // in order, and a malformed one is dropped with a warning before any hold: once its warning is
    // logged, the three before it have been handled.
    hub.broadcast(TOPIC, "task_changed", { user_id: "u2", title: 42 });
    await until(() => assert.ok(fake.console.some((m) => m.type === "warning" && m.text.includes("task_changed dropped"))));
    assert.deepEqual(await panel.locator("li").allInnerTexts().then((rows) => rows.map((r) => r.replace(/\s+/g, " ").trim())), [
      "u2 Online No task",
      "u3 Away No task",
    ]);
    await page.clock.runFor(200);
    await row("u2").getByText("Held task").waitFor();
    assert.equal(await row("u2").getByText("In a meeting").count(), 1);
    await page.context().close();
  });

  it("a teammate's task change shows in the panel; a malformed message is dropped with a warning", async () => {
    const { fake, hub, page } = await openWidget();
    await hub.waitForFrame("presence");
    const panel = await openTeamPanel(page);
    hub.broadcast(TOPIC, "task_changed", { user_id: "u2", title: "Ship it", external_key: "QM-9", selected_at: iso(T0) });
    await panel.getByText("Ship it").waitFor();
    hub.broadcast(TOPIC, "task_changed", { user_id: "u2", title: 42 });
    hub.broadcast(TOPIC, "presence_changed", { user_id: "u2", status: "busy" });
    hub.broadcast(TOPIC, "task_changed", { user_id: "u2", title: "<b>bold</b>" });
    await panel.getByText("<b>bold</b>").waitFor();
    assert.equal(await panel.locator("b").count(), 0);
    const warnings = fake.console.filter((m) => m.type === "warning").map((m) => m.text);
    assert.ok(warnings.some((w) => w.startsWith("[widget] task_changed dropped: title is not a text")), warnings.join("\n"));
    assert.ok(warnings.some((w) => w.startsWith("[widget] presence_changed dropped: status is not a known status")));
    assert.equal(await panel.getByText("Online", { exact: true }).isVisible(), true);
    await page.context().close();
  });

  it("the member's own task change replaces the current task; the widget does not sync the counters", async () => {
    const { fake, hub, page } = await openWidget();
    await hub.waitForFrame("presence");
    await fake.waitForCall("sync_activity");
    const syncs = fake.callsOf("sync_activity").length;
    hub.broadcast(TOPIC, "task_changed", { user_id: "me", title: "Elsewhere", provider: "manual", selected_at: iso(T0) });
    await page.getByRole("button", { name: "Change task" }).getByText("Elsewhere").waitFor();
    hub.broadcast(TOPIC, "task_changed", { user_id: "me", title: "" });
    await page.getByRole("button", { name: "Pick a task" }).waitFor();
    // The next reload must sync; a sync for the broadcast would come before that reload.
    const loads = fake.callsOf("fetch_bootstrap").length;
    await page.clock.runFor(15_000);
    const reload = await fake.waitForCall("fetch_bootstrap", loads + 1);
    const sync = await fake.waitForCall("sync_activity", syncs + 1);
    assert.ok(fake.calls.indexOf(sync) > fake.calls.indexOf(reload), "no sync before the reload");
    await page.context().close();
  });

  it("the member's own presence change syncs the flag silently and reloads at once", async () => {
    const { fake, hub, page } = await openWidget({ get_realtime_bootstrap: realtimeBootstrap() }, {});
    await hub.waitForFrame("presence");
    const loads = fake.callsOf("fetch_bootstrap").length;
    const silent = fake.callsOf("sync_online_silent").length;
    hub.broadcast(TOPIC, "presence_changed", { user_id: "me", status: "offline" });
    await fake.waitForCall("sync_online_silent", silent + 1);
    assert.deepEqual(fake.callsOf("sync_online_silent").at(-1).args, { online: false });
    await fake.waitForCall("fetch_bootstrap", loads + 1);
    await page.context().close();
  });

  it("token refresh: after 3,510 s, 30 s later again, 30 s retries after a failure, none after close", async () => {
    // The page clock stands still at P except where the test moves it.
    const P = T0 + 5_000;
    let answer = realtimeBootstrap("tok-1", P / 1000 + 3600);
    const { fake, hub, page } = await openWidget({ get_realtime_bootstrap: () => answer }, { clock: { time: P, paused: true } });
    await hub.waitForFrame("presence");
    // Each jump that sends a heartbeat waits for its reply to be handled before the next jump.
    const beat = async (n) => {
      await hub.waitForFrame("heartbeat", n);
      await handled(fake, hub);
    };
    await page.clock.fastForward(3_508_000);
    await beat(1);
    assert.equal(fake.callsOf("get_realtime_bootstrap").length, 1);
    await page.clock.fastForward(2_000);
    await fake.waitForCall("get_realtime_bootstrap", 2);
    // The same token back, its expiry a little earlier: the floor.
    answer = realtimeBootstrap("tok-1", P / 1000 + 3598);
    await page.clock.fastForward(29_000);
    await beat(2);
    assert.equal(fake.callsOf("get_realtime_bootstrap").length, 2);
    answer = fail("realtime_token 503 Service Unavailable: ");
    await page.clock.fastForward(1_000);
    await fake.waitForCall("get_realtime_bootstrap", 3);
    await until(() => assert.ok(fake.console.some((m) => m.text.startsWith("[widget] realtime token refresh failed:"))));
    answer = realtimeBootstrap("tok-2", P / 1000 + 7200);
    await page.clock.fastForward(30_000);
    await beat(3);
    await fake.waitForCall("get_realtime_bootstrap", 4);
    const update = await hub.waitForFrame("access_token");
    assert.equal(update.payload.access_token, "tok-2");
    // The session ends: the channel closes and no refresh follows.
    fake.answer("fetch_bootstrap", fail("not signed in"));
    await page.clock.fastForward(15_000);
    await hub.waitForFrame("phx_leave");
    const asked = fake.callsOf("get_realtime_bootstrap").length;
    await page.clock.fastForward(7_200_000);
    assert.equal(fake.callsOf("get_realtime_bootstrap").length, asked);
    await page.context().close();
  });

  it("the token set on the channel outlives heartbeats and comes back with the join after a reconnect", async () => {
    const { fake, hub, page } = await openWidget({ get_realtime_bootstrap: realtimeBootstrap("tok-1") });
    await hub.waitForFrame("presence");
    for (let i = 1; i <= 3; i++) {
      await page.clock.runFor(25_000);
      await hub.waitForFrame("heartbeat", i);
      await handled(fake, hub);
    }
    assert.equal(hub.framesOf("access_token").length, 0);
    hub.dropAll();
    await page.clock.runFor(11_000);
    const rejoin = await hub.waitForFrame("phx_join", 2);
    assert.equal(rejoin.topic, TOPIC);
    assert.equal(rejoin.payload.access_token, "tok-1");
    await hub.waitForFrame("presence", 2);
    assert.equal(fake.callsOf("get_realtime_bootstrap").length, 1);
    await page.context().close();
  });

  it("a new team leaves the old channel and joins the new one", async () => {
    const { fake, hub, page } = await openWidget();
    await hub.waitForFrame("presence");
    fake.answer("fetch_bootstrap", snapshot({ team: "t2", mates: [mate("u2")] }));
    await page.clock.runFor(15_000);
    await hub.waitForFrame("phx_leave", 1, TOPIC);
    const join = await hub.waitForFrame("phx_join", 1, "realtime:team:t2");
    assert.deepEqual(join.payload.config.presence, { key: "me", enabled: true });
    await hub.waitForFrame("presence", 1, "realtime:team:t2");
    assert.equal(hub.broadcast(TOPIC, "task_changed", { user_id: "u2", title: "late" }), 0);
    await page.context().close();
  });

  it("another member of the same team while the old leave is unanswered gets a fresh join", async () => {
    const { fake, hub, page } = await openWidget({}, { hub: { holdLeaves: true } });
    await hub.waitForFrame("presence");
    fake.answer("fetch_bootstrap", snapshot({ user: { id: "other", display_name: "Oz", email: "oz@example.test" }, mates: [mate("u2")] }));
    // A jump, so that the leave's own time limit cannot run out meanwhile.
    await page.clock.fastForward(15_000);
    await hub.waitForFrame("phx_leave");
    const join = await hub.waitForFrame("phx_join", 2);
    assert.equal(join.topic, TOPIC);
    assert.deepEqual(join.payload.config.presence, { key: "other", enabled: true });
    await hub.waitForFrame("presence", 2);
    hub.releaseLeaves();
    // The old channel's late leave reply leaves the new one standing: the socket hands the page
    // that reply and its close before this broadcast, so the page has handled them by then.
    hub.broadcast(TOPIC, "task_changed", { user_id: "other", title: "Still here" });
    await page.getByText("Still here").waitFor();
    await page.context().close();
  });

  it("a token answer that arrives after its open was overtaken creates no channel", async () => {
    const { fake, hub, page } = await openWidget({ get_realtime_bootstrap: hold() });
    await fake.waitForCall("get_realtime_bootstrap");
    fake.answer("get_realtime_bootstrap", realtimeBootstrap("tok-2"));
    fake.answer("fetch_bootstrap", snapshot({ team: "t2", mates: [mate("u2")] }));
    await page.clock.runFor(15_000);
    await hub.waitForFrame("phx_join", 1, "realtime:team:t2");
    fake.release("get_realtime_bootstrap", realtimeBootstrap("tok-1"));
    await fake.waitForReply("get_realtime_bootstrap", 1);
    // One socket carries both: a join for the late token would go out before this track.
    await fake.emit("qm:online-changed", { online: false });
    await until(() => assert.equal(hub.framesOf("presence", "realtime:team:t2").at(-1)?.payload.payload.status, "offline"));
    assert.deepEqual(
      hub.framesOf("phx_join").map((f) => [f.topic, f.payload.access_token]),
      [["realtime:team:t2", "tok-2"]],
    );
    await page.context().close();
  });

  it("an answer without an anonymous key: a warning, no channel", async () => {
    const { fake, hub, page } = await openWidget({ get_realtime_bootstrap: { ...realtimeBootstrap(), supabase_anon_key: "" } });
    await fake.waitForCall("get_realtime_bootstrap");
    await until(() => assert.ok(fake.console.some((m) => m.type === "warning" && m.text.startsWith("[widget] realtime bootstrap failed:"))));
    assert.equal(hub.framesOf("phx_join").length, 0);
    assert.deepEqual(fake.errors, []);
    await page.context().close();
  });

  it("a failed token at open: a warning, no channel, and the next snapshot tries again", async () => {
    const { fake, hub, page } = await openWidget({ get_realtime_bootstrap: fail("not signed in") });
    await fake.waitForCall("get_realtime_bootstrap");
    await until(() => assert.ok(fake.console.some((m) => m.type === "warning" && m.text.startsWith("[widget] realtime bootstrap failed: not signed in"))));
    assert.equal(hub.framesOf("phx_join").length, 0);
    fake.answer("get_realtime_bootstrap", realtimeBootstrap());
    await page.clock.runFor(15_000);
    await hub.waitForFrame("phx_join");
    await page.context().close();
  });
});

describe("what the channel sends is bounded", () => {
  it("echoes of the member's own presence: one reload at once, one in flight and one queued, then one per 3 s", async () => {
    const { fake, hub, page } = await openWidget({}, { clock: { time: T0, paused: true } });
    await hub.waitForFrame("presence");
    await fake.waitForReply("fetch_bootstrap", 1);
    fake.answer("fetch_bootstrap", hold());
    const echoes = async (n) => {
      const silent = fake.callsOf("sync_online_silent").length;
      for (let i = 0; i < n; i++) hub.broadcast(TOPIC, "presence_changed", { user_id: "me", status: "online" });
      // Each echo still sets the online flag: once the last one did, every one was handled.
      await fake.waitForCall("sync_online_silent", silent + n);
      await fake.settle();
    };
    const loads = () => fake.callsOf("fetch_bootstrap").length;
    await echoes(30);
    assert.equal(loads(), 2, "the first echo reloads at once, the rest wait");
    // The spaced reload comes while the first is still unanswered: it waits behind it.
    await page.clock.fastForward(3_000);
    await fake.settle();
    assert.equal(loads(), 2);
    await echoes(10);
    await page.clock.fastForward(3_000);
    await fake.settle();
    assert.equal(loads(), 2);
    fake.release("fetch_bootstrap", snapshot({ mates: [mate("u2")] }));
    await fake.waitForCall("fetch_bootstrap", 3);
    fake.answer("fetch_bootstrap", snapshot({ mates: [mate("u2")] }));
    fake.release("fetch_bootstrap", snapshot({ mates: [mate("u2")] }));
    await fake.waitForReply("fetch_bootstrap", 3);
    assert.equal(loads(), 3);
    // Six seconds in; the last spaced reload was at three, so the next burst waits until nine.
    await echoes(20);
    await page.clock.fastForward(2_900);
    await fake.settle();
    assert.equal(loads(), 3);
    await page.clock.fastForward(100);
    await fake.waitForCall("fetch_bootstrap", 4);
    await page.clock.fastForward(5_000);
    await fake.settle();
    assert.equal(loads(), 4);
    await page.context().close();
  });

  it("a 10 MB title is cut before the page keeps or draws it, and the memory goes back", async () => {
    // A clock that stands still: no reload may replace the row while the frame is on its way.
    const { fake, hub, page, stop } = await openServed([], { time: T0, paused: true });
    try {
      await hub.waitForFrame("presence");
      const panel = await openTeamPanel(page);
      await panel.getByText("u2").waitFor();
      const cdp = await page.context().newCDPSession(page);
      const heap = async () => {
        await cdp.send("HeapProfiler.collectGarbage");
        return (await cdp.send("Runtime.getHeapUsage")).usedSize;
      };
      const before = await heap();
      hub.broadcast(TOPIC, "task_changed", {
        user_id: "u2",
        title: `Ship ${"x".repeat(10 * 1024 * 1024)}`,
        external_key: "K".repeat(100_000),
        url: `https://x.example/${"p".repeat(100_000)}`,
      });
      // A frame this large takes a while to cross a loaded machine.
      await page.waitForFunction(() => document.querySelector(".mate-task")?.textContent?.startsWith("Ship"), undefined, { timeout: 30_000 });
      const shown = await panel.locator(".mate-task").evaluate((el) => ({ text: el.textContent, title: el.getAttribute("title") }));
      assert.ok(shown.text.length <= 300 && shown.text.endsWith("\u2026"), `drawn: ${shown.text.length} characters, ${JSON.stringify(shown.text.slice(0, 40))}`);
      assert.ok((shown.title ?? "").length <= 300, `tooltip: ${(shown.title ?? "").length} characters`);
      assert.ok((await page.content()).length < 100_000);
      const grown = (await heap()) - before;
      assert.ok(grown < 2 * 1024 * 1024, `the page kept ${grown} bytes more`);
      assert.deepEqual(fake.errors, []);
      await page.context().close();
    } finally {
      stop();
    }
  });

  it("a server that takes the connection but never answers its upgrade is left for a new connection", async () => {
    // Each upgrade in turn: held unanswered, or served.
    const { fake, hub, page, upgrades, stop } = await openServed(["stall", "serve", "stall", "serve"]);
    try {
      await until(() => assert.equal(upgrades.length, 1));
      await page.clock.runFor(13_000);
      assert.equal(upgrades.length, 1, "no second connection before the limit");
      await page.clock.runFor(2_000);
      await hub.waitForFrame("phx_join");
      await hub.waitForFrame("presence");
      assert.equal(upgrades.length, 2);
      // Nothing the first connection had buffered reached the second one.
      assert.deepEqual(hub.frames.map((f) => f.event), ["phx_join", "presence"]);
      assert.ok(fake.console.some((m) => m.type === "warning" && m.text.startsWith("[widget] realtime channel not joined in time")));
      // The service goes away; the client's own reconnect meets a stalled upgrade again.
      hub.dropAll();
      await until(async () => {
        await page.clock.runFor(1_000);
        assert.equal(upgrades.length, 3);
      });
      await page.clock.runFor(15_000);
      await hub.waitForFrame("phx_join", 2);
      await hub.waitForFrame("presence", 2);
      assert.equal(upgrades.length, 4);
      assert.deepEqual(fake.errors, []);
      await page.context().close();
    } finally {
      stop();
    }
  });
});

describe("team channel in the tray", () => {
  const TRAY_TOPIC = "realtime:team:team-1";

  async function openTray(extra = {}) {
    const hub = new RealtimeHub();
    const fake = await s.open({
      path: "/tray",
      clock: { time: NOW },
      beforeLoad: (page) => hub.route(page),
      answers: signedIn({ get_realtime_bootstrap: realtimeBootstrap(), ...extra }),
    });
    return { fake, hub, page: fake.page };
  }

  it("the member's own task change syncs the counters: a cleared task sends no task pair", async () => {
    const { fake, hub, page } = await openTray({ fetch_bootstrap: bootstrap({ current: jiraTask() }) });
    const join = await hub.waitForFrame("phx_join");
    assert.equal(join.topic, TRAY_TOPIC);
    assert.deepEqual(join.payload.config.presence, { key: ME.id, enabled: true });
    await hub.waitForFrame("presence");
    const syncs = (await fake.waitForCall("sync_activity")) && fake.callsOf("sync_activity").length;
    hub.broadcast(TRAY_TOPIC, "task_changed", { user_id: ME.id, title: "" });
    await fake.waitForCall("sync_activity", syncs + 1);
    assert.deepEqual(fake.callsOf("sync_activity").at(-1).args, { todayActive: 0, todayIdle: 0, taskActive: null, taskIdle: null });
    hub.broadcast(TRAY_TOPIC, "task_changed", { user_id: ME.id, title: "Elsewhere", provider: "manual", selected_at: iso(NOW) });
    await fake.waitForCall("sync_activity", syncs + 2);
    assert.deepEqual(fake.callsOf("sync_activity").at(-1).args, { todayActive: 0, todayIdle: 0, taskActive: 0, taskIdle: 0 });
    await page.context().close();
  });

  it("a manual status chosen in the tray is published at once; sign-out leaves the channel", async () => {
    const { hub, page } = await openTray({ sign_out: null });
    await hub.waitForFrame("presence");
    await page.getByRole("button", { name: "Focus mode" }).click();
    await until(() => assert.equal(tracks(hub).at(-1)?.payload.status, "focus"));
    await page.getByRole("button", { name: "Sign out" }).click();
    await hub.waitForFrame("phx_leave", 1, TRAY_TOPIC);
    await page.context().close();
  });
});
