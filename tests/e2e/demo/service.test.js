// The demo's two services over loopback, without the agent: the mock service's demo team answers
// as the product API and the identity provider would, and the realtime service passes the
// provider's requests on and broadcasts the team's changes. Needs QM_BINARY_DIR.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createHash, randomBytes } from "node:crypto";
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";
import { after, before, describe, it } from "node:test";
import { fileURLToPath } from "node:url";

import { DemoTeamMoves, RealtimeHub, startRealtimeService } from "../../tools/realtime/realtime_service.mjs";

const repo = join(dirname(fileURLToPath(import.meta.url)), "../../..");
const teamFile = join(repo, "tests/tools/demo/team.json");
const team = JSON.parse(readFileSync(teamFile, "utf8"));
const binaryDir = process.env.QM_BINARY_DIR;

describe("the demo team's services", { skip: binaryDir ? false : "QM_BINARY_DIR is not set" }, () => {
  let mock;
  let base;
  let controlUrl;
  let anonKey;

  const send = async (method, path, { body, token, headers = {}, url = base } = {}) => {
    const r = await fetch(url + path, {
      method,
      redirect: "manual",
      headers: { ...(token ? { Authorization: `Bearer ${token}` } : {}), ...headers },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(5000),
    });
    const text = await r.text();
    const json = text && r.headers.get("content-type")?.startsWith("application/json") ? JSON.parse(text) : null;
    return { status: r.status, headers: r.headers, json, text };
  };
  const login = async () => {
    const r = await send("POST", "/api/auth/device/login", {
      body: { ...team.credentials, device_id: "d", device_label: "l", client_version: "0.1.0" },
    });
    assert.equal(r.status, 200, r.text);
    return r.json;
  };
  const bootstrap = async (token) => (await send("GET", `/api/agent/bootstrap?teamId=${team.team.id}`, { token })).json;
  const demoState = async () => (await send("GET", "/demo/state", { url: controlUrl })).json;

  before(async () => {
    mock = spawn(join(binaryDir, "tests/tools/mock_service/quillmarsh-mock-service"), ["--demo", teamFile], {
      stdio: ["pipe", "pipe", "inherit"],
    });
    const line = await new Promise((resolve) => createInterface({ input: mock.stdout }).once("line", resolve));
    ({ base_url: base, control_url: controlUrl, anon_key: anonKey } = JSON.parse(line));
  });

  after(() => mock?.kill());

  it("signs in with the team file's credentials only, and guards the API by token and team", async () => {
    const wrong = await send("POST", "/api/auth/device/login", { body: { email: team.credentials.email, password: "nope" } });
    assert.equal(wrong.status, 401);
    const session = await login();
    assert.equal(session.team_id, team.team.id);
    assert.equal(session.team_name, team.team.name);
    assert.ok(session.refresh_token);

    assert.equal((await send("GET", `/api/agent/bootstrap?teamId=${team.team.id}`, { token: "made-up" })).status, 401);
    assert.equal((await send("GET", "/api/agent/bootstrap?teamId=other", { token: session.access_token })).status, 403);

    const boot = await bootstrap(session.access_token);
    assert.equal(boot.user.id, team.member.id);
    assert.deepEqual(
      boot.tasks.map((t) => t.id),
      team.tasks.filter((t) => t.assigned).map((t) => t.id),
    );
    assert.deepEqual(
      boot.team_snapshot.map((r) => [r.user_id, r.status]),
      [[team.member.id, "online"], ...team.teammates.map((m) => [m.user_id, m.status])],
    );
    assert.equal(boot.current, null);

    const refresh = (refresh_token) => send("POST", "/api/auth/device/refresh", { body: { refresh_token, device_id: "d" } });
    const refreshed = await refresh(session.refresh_token);
    assert.equal(refreshed.status, 200);
    assert.equal((await send("GET", "/api/agent/realtime-token", { token: refreshed.json.access_token })).status, 200);
    assert.equal((await refresh("made-up")).status, 401);
  });

  it("keeps the member's task through select, clear, create and import", async () => {
    const { access_token: token } = await login();
    const post = (path, body) => send("POST", path, { token, body: { teamId: team.team.id, ...body } });
    const assigned = team.tasks.find((t) => t.assigned);

    assert.deepEqual((await post("/api/tasks/select", { externalTaskId: assigned.id })).json.idempotent, false);
    assert.equal((await post("/api/tasks/select", { externalTaskId: assigned.id })).json.idempotent, true);
    let boot = await bootstrap(token);
    assert.equal(boot.current.title, assigned.title);
    assert.equal(boot.team_snapshot[0].current.title, assigned.title);
    assert.equal((await post("/api/tasks/select", { externalTaskId: "no-such-task" })).status, 404);

    await post("/api/tasks/clear", { reason: "manual_clear" });
    assert.equal((await bootstrap(token)).current, null);

    const manual = (await post("/api/tasks/manual", { title: "  Call the printer shop " })).json.task;
    assert.equal(manual.title, "Call the printer shop");
    assert.equal((await post("/api/tasks/manual", { title: "  " })).status, 422);
    assert.ok((await bootstrap(token)).tasks.some((t) => t.id === manual.id));

    const search = async (q) =>
      (await send("GET", `/api/tasks/search?teamId=${team.team.id}&q=${encodeURIComponent(q)}`, { token })).json.tasks;
    const [live] = await search("ROADMAP");
    assert.deepEqual([live.id, live.source], [null, "live"]);
    const imported = await post("/api/tasks/import", {
      provider: live.provider,
      externalId: live.external_id,
      title: live.title,
      assign: true,
    });
    assert.equal(imported.json.assigned, true);
    const [cached] = await search("roadmap");
    assert.deepEqual([cached.id, cached.source, cached.assigned_to_me], [imported.json.task.id, "cache", true]);
    await post("/api/tasks/select", { externalTaskId: cached.id });
    assert.equal((await bootstrap(token)).current.title, live.title);

    const suggested = (await send("GET", `/api/tasks/suggested?teamId=${team.team.id}`, { token })).json.tasks;
    assert.deepEqual(
      suggested.map((t) => [t.id, t.reason]),
      team.suggested.map((s) => [s.task, s.reason]),
    );
  });

  it("counts heartbeats and audit summaries, and shows the member as the heartbeat says", async () => {
    const { access_token: token } = await login();
    const before = (await demoState()).counts;
    const beat = {
      team_id: team.team.id,
      idle_seconds: 0,
      session_active_seconds: 20,
      session_idle_seconds: 0,
      interval_active_seconds: 20,
      interval_idle_seconds: 0,
      window_category: "work",
      connection_state: "online",
      client_version: "0.1.0",
      manual_status: "away",
      away_reason: "lunch",
    };
    assert.equal((await send("POST", "/api/agent/heartbeat", { token, body: beat })).status, 200);
    const odd = await send("POST", "/api/agent/heartbeat", { token, body: { ...beat, interval_active_seconds: "20" } });
    assert.equal(odd.status, 400, "a body of the wrong shape is refused, and the service stays up");
    const summary = { team_id: team.team.id, period_start: "x", summaries: [{ event_type: "a", event_count: 3 }] };
    assert.equal((await send("POST", "/api/agent/audit-summary", { token, body: summary })).status, 200);
    const after = await demoState();
    assert.equal(after.counts.heartbeats, before.heartbeats + 1);
    assert.equal(after.counts.audit_summaries, before.audit_summaries + 1);
    assert.equal(after.counts.audit_events, before.audit_events + 3);
    const own = (await bootstrap(token)).team_snapshot[0];
    assert.deepEqual([own.status, own.away_reason], ["away", "lunch"]);

    await send("PUT", "/api/standups", { token, body: { teamId: team.team.id, yesterday: "y", today: "t", blockers: "" } });
    const standup = (await send("GET", `/api/standups?teamId=${team.team.id}`, { token })).json;
    assert.deepEqual(standup.saved, { yesterday: "y", today: "t", blockers: "" });
    assert.equal(standup.suggestion, team.standup.suggestion);
  });

  it("signs in through the identity provider, reached through the realtime service's address", async () => {
    const realtime = await startRealtimeService({ upstream: base });
    const provider = `http://127.0.0.1:${realtime.port}`;
    try {
      const verifier = randomBytes(48).toString("base64url");
      const challenge = createHash("sha256").update(verifier).digest("base64url");
      const authorize = (redirect) => {
        const query = `provider=google&redirect_to=${encodeURIComponent(redirect)}&code_challenge=${challenge}`;
        return send("GET", `/auth/v1/authorize?${query}&code_challenge_method=s256`, { url: provider });
      };
      assert.equal((await authorize("https://elsewhere.example/callback")).status, 400);
      const back = await authorize("http://127.0.0.1:45678/callback");
      assert.equal(back.status, 302);
      const location = new URL(back.headers.get("location"));
      assert.equal(location.origin + location.pathname, "http://127.0.0.1:45678/callback");
      const code = location.searchParams.get("code");

      const token = (body, apikey = anonKey) =>
        send("POST", "/auth/v1/token?grant_type=pkce", { url: provider, body, headers: { apikey, "Content-Type": "application/json" } });
      assert.equal((await token({ auth_code: code, code_verifier: verifier }, "wrong-key")).status, 401);
      assert.equal((await token({ auth_code: code, code_verifier: `${verifier}x` })).status, 400);
      const granted = await token({ auth_code: code, code_verifier: verifier });
      assert.equal(granted.status, 200);
      assert.equal((await token({ auth_code: code, code_verifier: verifier })).status, 400, "a code is used once");

      const exchange = (supabase_access_token) =>
        send("POST", "/api/auth/device/exchange-supabase", {
          body: { supabase_access_token, device_id: "d", device_label: "l", client_version: "0.1.0" },
        });
      assert.equal((await exchange("made-up")).json.error.code, "invalid_supabase_token");
      const session = await exchange(granted.json.access_token);
      assert.equal(session.json.team_id, team.team.id);
    } finally {
      await realtime.close();
    }
  });

  it("broadcasts every change of a row on the team's channel, and moves only teammates", async () => {
    const hub = new RealtimeHub();
    const received = [];
    const conn = hub.connect((text) => received.push(JSON.parse(text)));
    const topic = `realtime:team:${team.team.id}`;
    conn.receive(JSON.stringify(["1", "1", topic, "phx_join", {}]));
    const moves = new DemoTeamMoves({ hub, control: controlUrl, random: () => 0 });
    assert.equal(await moves.poll(), 0, "the first look only learns the rows");

    const [ines] = team.teammates;
    const task = team.tasks.find((t) => t.id === "task-lin-9");
    const move = (body) => send("POST", "/demo/teammate", { url: controlUrl, body });
    await move({ user_id: ines.user_id, status: "away", away_reason: "errand", task: task.id });
    assert.equal(await moves.poll(), 2);
    const broadcasts = received.filter((f) => f[3] === "broadcast").map((f) => f[4]);
    assert.deepEqual(broadcasts[0], {
      type: "broadcast",
      event: "presence_changed",
      payload: { user_id: ines.user_id, status: "away", away_reason: "errand" },
    });
    assert.equal(broadcasts[1].event, "task_changed");
    assert.deepEqual(
      [broadcasts[1].payload.user_id, broadcasts[1].payload.title, broadcasts[1].payload.external_key],
      [ines.user_id, task.title, task.external_key],
    );
    assert.equal(await moves.poll(), 0, "nothing new, nothing sent");

    assert.equal((await move({ user_id: team.member.id, status: "away" })).status, 404, "the member is never moved");
    assert.equal((await move({ user_id: ines.user_id, status: "sleeping" })).status, 400);
    const change = await moves.move();
    assert.notEqual(change.user_id, team.member.id);
    assert.equal(await moves.poll(), 1);
  });
});
