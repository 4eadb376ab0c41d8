// A small stand-in for the realtime service: the Phoenix channel frames the pages' realtime client
// speaks (protocol 2.0.0 text frames, [join_ref, ref, topic, event, payload]). It answers joins,
// heartbeats, presence tracks, token updates and leaves, records every frame a client sent, and
// pushes broadcasts on demand.
//
// Two transports share one hub: a WebSocket server (for the real agent; with an HTTP control API
// for tests in other languages) and Playwright's routeWebSocket (for the browser tests).
//
//   node tests/tools/realtime/realtime_service.mjs --port 3000 [--host 127.0.0.1]
//     prints "listening <port>" once ready. Control API on the same port:
//     GET  /control/frames                      every frame received so far, in order
//     POST /control/broadcast {topic,event,payload}  pushes a broadcast to the topic's members
//   For the demo (scripts/run.sh --demo), beside the mock service's demo team:
//     --upstream URL        every other HTTP request is passed on to URL (the identity provider
//                           shares the project address with the realtime service)
//     --demo CONTROL_URL    the mock service's control address: teammates' changes there are
//                           broadcast on the team's channel, as the real service does
//     --move-seconds N      and a teammate changes status or task every N seconds (default 12)
import { createServer, request as httpRequest } from "node:http";
import { fileURLToPath } from "node:url";
import { WebSocketServer } from "ws";

/** One service state: connections, the channels they joined, the frames they sent. */
export class RealtimeHub {
  constructor(options = {}) {
    /** Every frame received: { conn, join_ref, ref, topic, event, payload, query }. */
    this.frames = [];
    this.conns = new Set();
    this.nextConn = 1;
    this.waiters = [];
    /** Replies to phx_leave are held while set (the test releases them with releaseLeaves()). */
    this.holdLeaves = options.holdLeaves ?? false;
    this.heldLeaves = [];
  }

  /** A new client connection; send(text) delivers a frame to it, drop() closes it. */
  connect(send, query = {}, drop = () => {}) {
    const conn = { id: this.nextConn++, send, query, drop, topics: new Map() };
    this.conns.add(conn);
    return {
      receive: (text) => this.receive(conn, text),
      close: () => this.conns.delete(conn),
    };
  }

  receive(conn, text) {
    let frame;
    try {
      frame = JSON.parse(String(text));
    } catch {
      return;
    }
    if (!Array.isArray(frame) || frame.length !== 5) return;
    const [join_ref, ref, topic, event, payload] = frame;
    this.frames.push({ conn: conn.id, join_ref, ref, topic, event, payload, query: conn.query });
    for (const w of this.waiters.splice(0)) w();
    const reply = (status, response = {}) => conn.send(JSON.stringify([join_ref, ref, topic, "phx_reply", { status, response }]));
    switch (event) {
      case "heartbeat":
        reply("ok");
        break;
      case "phx_join":
        conn.topics.set(topic, join_ref);
        reply("ok", { postgres_changes: [] });
        if (payload?.config?.presence?.enabled) conn.send(JSON.stringify([join_ref, null, topic, "presence_state", {}]));
        break;
      case "presence":
      case "access_token":
        reply("ok");
        break;
      case "phx_leave": {
        const finish = () => {
          if (conn.topics.get(topic) === join_ref) conn.topics.delete(topic);
          reply("ok");
          conn.send(JSON.stringify([join_ref, null, topic, "phx_close", {}]));
        };
        if (this.holdLeaves) this.heldLeaves.push(finish);
        else finish();
        break;
      }
      default:
        break;
    }
  }

  /** Closes every client connection from the service's side, as a restart of it would. */
  dropAll() {
    for (const conn of [...this.conns]) {
      this.conns.delete(conn);
      conn.drop();
    }
  }

  releaseLeaves() {
    for (const f of this.heldLeaves.splice(0)) f();
  }

  /** Frames of one event (and topic, when given). */
  framesOf(event, topic) {
    return this.frames.filter((f) => f.event === event && (topic === undefined || f.topic === topic));
  }

  /** Pushes a broadcast to every connection that has the topic joined; answers how many. */
  broadcast(topic, event, payload) {
    let delivered = 0;
    for (const conn of this.conns) {
      const joinRef = conn.topics.get(topic);
      if (joinRef === undefined) continue;
      conn.send(JSON.stringify([joinRef, null, topic, "broadcast", { type: "broadcast", event, payload }]));
      delivered += 1;
    }
    return delivered;
  }

  /**
   * Waits (at most timeoutMs of real time) until pred() holds; answers its value. The limit only
   * bounds a failing test, so it fits a busy two-core machine rather than a fast one.
   */
  async waitFor(pred, timeoutMs = 30000, what = "realtime frames") {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const v = pred();
      if (v) return v;
      if (Date.now() > deadline) {
        throw new Error(`timed out waiting for ${what}; frames: ${this.frames.map((f) => `${f.event}@${f.topic}`).join(", ")}`);
      }
      await new Promise((ok) => {
        this.waiters.push(ok);
        setTimeout(ok, 50);
      });
    }
  }

  /** Waits until count frames of the event (on the topic) arrived; answers the last of them. */
  async waitForFrame(event, count = 1, topic) {
    return this.waitFor(() => this.framesOf(event, topic)[count - 1], undefined, `${count} × ${event}`);
  }

  /** Routes a Playwright page's realtime web sockets to this hub. */
  async route(page, pattern = /\/realtime\/v1\/websocket/) {
    await page.routeWebSocket(pattern, (ws) => {
      const query = Object.fromEntries(new URL(ws.url()).searchParams);
      const conn = this.connect((text) => ws.send(text), query, () => ws.close({ code: 1011, reason: "restart" }));
      ws.onMessage((m) => conn.receive(m));
      ws.onClose(() => conn.close());
    });
  }
}

/** Passes one HTTP request on to `upstream` and its answer back, redirects untouched. */
function forward(upstream, req, res) {
  const target = new URL(req.url ?? "/", upstream);
  const out = httpRequest(target, { method: req.method, headers: { ...req.headers, host: target.host } }, (answer) => {
    res.writeHead(answer.statusCode ?? 502, answer.headers);
    answer.pipe(res);
  });
  out.on("error", (e) => {
    res.writeHead(502, { "Content-Type": "text/plain" });
    res.end(String(e));
  });
  req.pipe(out);
}

/** Serves a hub over WebSocket with the HTTP control API; answers { hub, port, close }. */
export async function startRealtimeService({ host = "127.0.0.1", port = 0, hub = new RealtimeHub(), upstream } = {}) {
  const server = createServer((req, res) => {
    if (upstream && !(req.url ?? "").startsWith("/control/")) return forward(upstream, req, res);
    const send = (status, body) => {
      res.writeHead(status, { "Content-Type": "application/json" });
      res.end(JSON.stringify(body));
    };
    if (req.method === "GET" && req.url === "/control/frames") return send(200, hub.frames);
    if (req.method === "POST" && req.url === "/control/broadcast") {
      let body = "";
      req.on("data", (c) => (body += c));
      req.on("end", () => {
        try {
          const { topic, event, payload } = JSON.parse(body);
          send(200, { delivered: hub.broadcast(topic, event, payload) });
        } catch (e) {
          send(400, { error: String(e) });
        }
      });
      return;
    }
    send(404, { error: "not found" });
  });
  const wss = new WebSocketServer({ noServer: true });
  server.on("upgrade", (req, socket, head) => {
    const url = new URL(req.url ?? "/", "http://x");
    if (!url.pathname.endsWith("/websocket")) {
      socket.destroy();
      return;
    }
    wss.handleUpgrade(req, socket, head, (ws) => {
      const conn = hub.connect((text) => ws.send(text), Object.fromEntries(url.searchParams), () => ws.terminate());
      ws.on("message", (data) => conn.receive(data.toString()));
      ws.on("close", () => conn.close());
    });
  });
  await new Promise((ok, fail) => {
    server.once("error", fail);
    server.listen(port, host, ok);
  });
  return {
    hub,
    port: server.address().port,
    close: () =>
      new Promise((ok) => {
        for (const c of wss.clients) c.terminate();
        server.close(ok);
      }),
  };
}

/** The fields of a teammate row that a broadcast carries, to tell a change. */
const presenceOf = (row) => JSON.stringify([row.status, row.status === "away" ? (row.away_reason ?? null) : null]);
const taskOf = (row) => JSON.stringify([row.current?.external_id ?? null, row.current?.selected_at ?? null]);

/**
 * The demo team's live side: watches the mock service's demo team (its control address) and
 * broadcasts every change of a row on the team's channel, the member's own included; with
 * `moveSeconds`, moves a teammate now and then. `random` picks (tests pass their own).
 */
export class DemoTeamMoves {
  constructor({ hub, control, moveSeconds = 12, pollMs = 1000, random = Math.random }) {
    Object.assign(this, { hub, control, moveSeconds, pollMs, random });
    this.rows = null;
    this.timers = [];
    this.moves = 0;
  }

  async #state() {
    const r = await fetch(`${this.control}/demo/state`, { signal: AbortSignal.timeout(5000) });
    if (!r.ok) throw new Error(`demo state: ${r.status}`);
    return r.json();
  }

  /** Broadcasts what changed since the last look; answers how many broadcasts went out. */
  async poll() {
    const state = await this.#state();
    const topic = `realtime:team:${state.team.id}`;
    const rows = new Map(state.team_snapshot.map((row) => [row.user_id, row]));
    let sent = 0;
    for (const [id, row] of rows) {
      const before = this.rows?.get(id);
      if (!before) continue;
      if (presenceOf(before) !== presenceOf(row)) {
        this.hub.broadcast(topic, "presence_changed", { user_id: id, status: row.status, away_reason: row.away_reason ?? null });
        sent += 1;
      }
      if (taskOf(before) !== taskOf(row)) {
        const t = row.current;
        this.hub.broadcast(topic, "task_changed", {
          user_id: id,
          title: t?.title ?? null,
          provider: t?.provider ?? null,
          external_id: t?.external_id ?? null,
          external_key: t?.external_key ?? null,
          url: t?.url ?? null,
          selected_at: t?.selected_at ?? null,
        });
        sent += 1;
      }
    }
    this.rows = rows;
    this.state = state;
    return sent;
  }

  /** One teammate (never the member) changes status or task; answers the change sent. */
  async move() {
    const state = this.state ?? (await this.#state());
    const pick = (list) => list[Math.floor(this.random() * list.length)];
    const teammates = state.team_snapshot.filter((row) => row.user_id !== state.member.id);
    if (!teammates.length) return null;
    const row = pick(teammates);
    let change;
    if (row.status === "offline" || this.random() < 0.5) {
      // Most moves bring a teammate back online, as most of a working day is.
      const status = pick(["online", "online", "online", "away", "meeting", "focus", "offline"].filter((s) => s !== row.status));
      change = { user_id: row.user_id, status, away_reason: status === "away" ? pick(["lunch", "break", "errand"]) : null };
    } else {
      const others = state.tasks.filter((t) => t.external_id !== row.current?.external_id);
      change = { user_id: row.user_id, task: row.current && this.random() < 0.3 ? null : pick(others).id };
    }
    const r = await fetch(`${this.control}/demo/teammate`, {
      method: "POST",
      body: JSON.stringify(change),
      signal: AbortSignal.timeout(5000),
    });
    if (!r.ok) throw new Error(`demo move: ${r.status} ${await r.text()}`);
    this.moves += 1;
    return change;
  }

  start() {
    this.stopped = false;
    // Each loop waits for its step before it schedules the next, so slow answers never pile up.
    const loop = (firstMs, ms, step) => {
      const slot = this.timers.length;
      const run = () =>
        step()
          .catch((e) => process.stderr.write(`realtime demo: ${e.message}\n`))
          .finally(() => {
            if (!this.stopped) this.timers[slot] = setTimeout(run, ms);
          });
      this.timers[slot] = setTimeout(run, firstMs);
    };
    loop(0, this.pollMs, () => this.poll());
    if (this.moveSeconds > 0) loop(this.moveSeconds * 1000, this.moveSeconds * 1000, () => this.move());
    return this;
  }

  stop() {
    this.stopped = true;
    for (const t of this.timers.splice(0)) clearTimeout(t);
  }
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const arg = (name, fallback) => {
    const i = process.argv.indexOf(name);
    return i > 0 ? process.argv[i + 1] : fallback;
  };
  const service = await startRealtimeService({
    host: arg("--host", "127.0.0.1"),
    port: Number(arg("--port", "0")),
    upstream: arg("--upstream", undefined),
  });
  const control = arg("--demo", undefined);
  const moves = control
    ? new DemoTeamMoves({ hub: service.hub, control, moveSeconds: Number(arg("--move-seconds", "12")) }).start()
    : null;
  process.stdout.write(`listening ${service.port}\n`);
  const stop = () => {
    moves?.stop();
    return service.close().then(() => process.exit(0));
  };
  process.on("SIGTERM", stop);
  process.on("SIGINT", stop);
}
