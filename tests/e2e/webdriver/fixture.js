// The pieces of an end-to-end run of the real agent: the mock service, the agent in automation
// mode with its own home and data folders, and WebKitWebDriver attached to it. Needs the test
// desktop (scripts/with-desktop.sh, and tests/e2e/private_session.sh for a bus of its own) and
// QM_BINARY_DIR, the build folder.
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { connect, createServer } from "node:net";
import { tmpdir } from "node:os";
import { basename, join } from "node:path";
import { createInterface } from "node:readline";

import { call, createSession, waitFor } from "./webdriver.js";

export const binaryDir = process.env.QM_BINARY_DIR;

export function missingDesktop() {
  if (!binaryDir) return "QM_BINARY_DIR is not set";
  if (!process.env.DISPLAY || !process.env.DBUS_SESSION_BUS_ADDRESS) return "needs the test desktop";
  return null;
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Whether something listens on the loopback port.
export function listening(port) {
  return new Promise((resolve) => {
    const socket = connect(port, "127.0.0.1");
    socket.once("connect", () => {
      socket.destroy();
      resolve(true);
    });
    socket.once("error", () => resolve(false));
  });
}

// A child process whose output is kept for failure messages; `stop` ends it and waits.
class Child {
  constructor(name, command, args, options) {
    this.name = name;
    this.output = "";
    this.proc = spawn(command, args, { stdio: ["pipe", "pipe", "pipe"], ...options });
    this.exited = new Promise((resolve) => this.proc.once("exit", (code, signal) => resolve({ code, signal })));
    this.proc.once("error", (e) => (this.output += `${name}: ${e.message}\n`));
    this.proc.stderr.on("data", (d) => (this.output += d));
  }
  async stop(signal = "SIGTERM", { timeoutMs = 10000 } = {}) {
    if (this.proc.exitCode !== null || this.proc.signalCode !== null) return this.exited;
    this.proc.kill(signal);
    const timer = setTimeout(() => this.proc.kill("SIGKILL"), timeoutMs);
    const result = await this.exited;
    clearTimeout(timer);
    return result;
  }
}

// The loopback mock service (tests/tools/mock_service): `baseUrl` for the agent, scripting and
// the recorded requests through its control address.
/** A signed-in member's snapshot with one online teammate; the rows are seen in an hour, so they
 * never age out while a test runs. */
export function teamSnapshot({ team, name, slug, me }) {
  const later = new Date(Date.now() + 3_600_000).toISOString();
  const row = (user_id, display_name, email) => ({
    user_id, display_name, email, role: "member", status: "online", manual_status: null, away_reason: null, last_seen_at: later, current: null,
  });
  return {
    user: { id: me, display_name: "Mia Example", email: "mia@example.test", locale: "en" },
    role: "member",
    team: { id: team, name, slug },
    tasks: [],
    current: null,
    team_snapshot: [row(me, "Mia Example", "mia@example.test"), row("u2", "Ugo Mate", "ugo@example.test")],
    activity_today: { active_seconds: 0, idle_seconds: 0 },
  };
}

export class MockService {
  static async start() {
    const child = new Child("mock", join(binaryDir, "tests/tools/mock_service/quillmarsh-mock-service"), []);
    child.proc.stdout.setEncoding("utf8");
    const line = await Promise.race([
      new Promise((resolve) => createInterface({ input: child.proc.stdout }).once("line", resolve)),
      child.exited.then(() => null),
      new Promise((resolve) => setTimeout(() => resolve(null), 10000)),
    ]);
    if (!line) {
      await child.stop("SIGKILL");
      throw new Error(`the mock service did not start: ${child.output}`);
    }
    const { base_url, control_url } = JSON.parse(line);
    return new MockService(child, base_url, control_url);
  }
  constructor(child, baseUrl, controlUrl) {
    this.child = child;
    this.baseUrl = baseUrl;
    this.controlUrl = controlUrl;
  }
  async #control(method, path, body) {
    const r = await fetch(this.controlUrl + path, {
      method,
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(5000),
    });
    if (!r.ok) throw new Error(`mock ${path}: ${r.status} ${await r.text()}`);
    return r.json();
  }
  // Every request to `method` `path` gets this answer: { status, json } or { status, body },
  // optional headers [[name, value]]; `once` answers only the next one.
  on(method, path, reply, { once = false } = {}) {
    return this.#control("POST", "/on", { method, path, once, ...reply });
  }
  // Recorded requests, oldest first: { method, target, path, query, headers, body }.
  requests(path) {
    return this.#control("GET", path ? `/requests?path=${encodeURIComponent(path)}` : "/requests");
  }
  clear() {
    return this.#control("POST", "/clear");
  }
  stop() {
    return this.child.stop();
  }
}

// A line-protocol helper process: one JSON line in, one JSON line out, in order.
class LineChild extends Child {
  constructor(name, command, args) {
    super(name, command, args);
    this.proc.stdout.setEncoding("utf8");
    this.lines = [];
    this.waiting = [];
    createInterface({ input: this.proc.stdout }).on("line", (line) => {
      const next = this.waiting.shift();
      if (next) next(line);
      else this.lines.push(line);
    });
  }
  // The next line, parsed; fails after the limit or when the process ended.
  next({ timeoutMs = 10000 } = {}) {
    if (this.lines.length) return Promise.resolve(JSON.parse(this.lines.shift()));
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`${this.name}: no answer within ${timeoutMs} ms`)), timeoutMs);
      this.exited.then(() => reject(new Error(`${this.name} ended: ${this.output}`)));
      this.waiting.push((line) => {
        clearTimeout(timer);
        resolve(JSON.parse(line));
      });
    });
  }
  async request(message, options) {
    this.proc.stdin.write(`${JSON.stringify(message)}\n`);
    const answer = await this.next(options);
    if (answer.error) throw new Error(`${this.name}: ${answer.error}`);
    return answer;
  }
}

// The tray host (tests/e2e's StatusNotifierWatcher), which is the desktop's notification server
// too: start it before the agent, so the agent's tray icon registers with it; then read and click
// the tray menu over D-Bus, and read the notifications.
export class TrayHost {
  static async start() {
    const host = new TrayHost(new LineChild("tray host", join(binaryDir, "tests/e2e/quillmarsh-sni-watcher"), []));
    await host.child.next();
    return host;
  }
  constructor(child) {
    this.child = child;
  }
  // Waits for the agent's tray icon; its bus name.
  waitForItem({ timeoutMs = 20000 } = {}) {
    return waitFor(async () => (await this.child.request({ cmd: "item" })).item || null, {
      timeoutMs,
      what: "the tray icon to register",
    });
  }
  // The labels of the tray menu's entries, separators left out.
  async menuLabels() {
    const { entries } = await this.child.request({ cmd: "menu" });
    return entries.filter((e) => !e.separator).map((e) => e.label);
  }
  // The menu is exported a moment after the icon registers, and a menu change renumbers its
  // entries, so the click is tried again until it lands.
  clickMenuItem(label, { timeoutMs = 20000 } = {}) {
    return waitFor(async () => (await this.child.request({ cmd: "click", label })).ok || null, {
      timeoutMs,
      what: `the tray menu entry "${label}"`,
    });
  }
  // The desktop notifications the agent sent, oldest first: [{ summary, body }].
  async notifications() {
    return (await this.child.request({ cmd: "notifications" })).notifications;
  }
  // While holding, the notification server answers no Notify call, as a hung one would; letting
  // go answers those it held. Returns how many it held.
  async holdNotifications(hold) {
    return (await this.child.request({ cmd: "hold", hold })).held;
  }
  // A left click on the icon at screen position x, y.
  async activate(x, y) {
    const { ok } = await this.child.request({ cmd: "activate", x, y });
    if (!ok) throw new Error("the tray icon did not answer Activate");
  }
  stop() {
    this.child.proc.stdin.end();
    return this.child.stop();
  }
}

// The agent in automation mode against `mock`, with WebKitWebDriver attached; `session` drives
// its windows. With `automation: false` the agent starts without the switch (the driver is still
// attached, `session` is not made). Stop it with `stop()` (SIGTERM, then the driver).
export class Agent {
  static async start({ mock, automation = true, args = [], env = {} } = {}) {
    const root = mkdtempSync(join(tmpdir(), "qm-webdriver-"));
    const inspectorPort = await freePort();
    const argv = [...(automation ? ["--automation"] : []), ...args];
    const binary = join(binaryDir, "src/app/quillmarsh-agent");
    const agentEnv = {
      ...process.env,
      HOME: join(root, "home"),
      XDG_DATA_HOME: join(root, "data"),
      XDG_CACHE_HOME: join(root, "cache"),
      XDG_CONFIG_HOME: join(root, "config"),
      ...(mock ? { QUILLMARSH_API_URL: mock.baseUrl, QUILLMARSH_SUPABASE_URL: mock.baseUrl } : {}),
      WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspectorPort}`,
      ...env,
    };
    const agent = new Child("agent", binary, argv, { env: agentEnv });
    agent.proc.stdout.on("data", (d) => (agent.output += d));
    const self = new Agent(root, agent);
    // What a later start of the same member runs with.
    self.binary = binary;
    self.env = agentEnv;
    self.inspectorPort = inspectorPort;
    try {
      self.driverPort = await freePort();
      self.driver = new Child("driver", process.env.WEBKIT_WEBDRIVER || "WebKitWebDriver", [
        `--port=${self.driverPort}`,
        `--target=127.0.0.1:${inspectorPort}`,
      ]);
      self.driverUrl = `http://127.0.0.1:${self.driverPort}`;
      await waitFor(() => call(self.driverUrl, "GET", "/status", undefined, { timeoutMs: 2000 }).then((s) => s.ready), {
        timeoutMs: 15000,
        what: "WebKitWebDriver to listen",
      });
      // The inspector server comes up with the agent's web context; until then a session fails.
      if (automation) {
        self.session = await waitFor(() => createSession(self.driverUrl, {}, { timeoutMs: 20000 }), {
          timeoutMs: 30000,
          intervalMs: 200,
          what: "a WebDriver session on the agent",
        });
      }
    } catch (e) {
      await self.stop();
      const driverOutput = self.driver?.output ?? "";
      throw new Error(`${e.message}\n--- agent output ---\n${agent.output}\n--- driver output ---\n${driverOutput}`);
    }
    return self;
  }

  constructor(root, child) {
    this.root = root;
    this.child = child;
  }

  get output() {
    return this.child.output;
  }

  // The agent's state.json (the one under its data folder), parsed; null while it has none.
  persistedConfig() {
    const data = join(this.root, "data");
    const file = readdirSync(data, { recursive: true }).find((f) => basename(f) === "state.json");
    return file ? JSON.parse(readFileSync(join(data, file), "utf8")) : null;
  }

  async stop() {
    if (this.session) await this.session.delete();
    const result = await this.child.stop();
    if (this.driver) await this.driver.stop();
    // The agent's web processes may still be writing their caches for a moment after it ended; a
    // folder they keep filling under load is left in the temporary folder rather than failing
    // the run.
    try {
      rmSync(this.root, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
    } catch (e) {
      if (e.code !== "ENOTEMPTY") throw e;
    }
    return result;
  }
}

/** `teamSnapshot` with `task` assigned to the member and tracked since now. */
export function trackingSnapshot(team, task) {
  return { ...teamSnapshot(team), tasks: [task], current: { ...task, selected_at: new Date().toISOString() } };
}

/** Signs in through the tray panel's form, as a member types it. */
export async function signInWithTheForm(session, email = "mia@example.test") {
  await (await session.waitForElement(() => session.css("input[type=email]"), { what: "the sign-in form", timeoutMs: 20000 })).type(email);
  await (await session.css("input[type=password]")).type("secret");
  await (await session.byName("Sign in")).click();
}

/**
 * Presses the control named `name` once it can be pressed, as a member would: right after the
 * sign-in the task actions stay disabled while the first task action or load runs, and a press
 * then does nothing.
 */
export async function pressWhenEnabled(session, name) {
  const usable = async () => {
    const element = await session.byName(name);
    return (await element.enabled()) ? element : null;
  };
  await (await session.waitForElement(usable, { what: `"${name}" enabled`, timeoutMs: 20000 })).click();
}

/**
 * Waits until the tray panel's window is as high as its page's frame. WebDriver presses a control
 * at the place it computed in the page; while the window still grows to new content (the signed-in
 * panel after the sign-in form) the page scrolls and lays out again under that place, and the
 * press lands on whatever is there by then.
 */
export function trayPanelFits(session, what) {
  return waitFor(
    () =>
      session.execute(`const f = document.querySelector("main.frame");
        return (f && Math.ceil(f.getBoundingClientRect().height) === innerHeight && scrollY === 0) || null`),
    { what: `the panel as high as its content (${what})` },
  );
}

/**
 * The mock service signing a member of `team` ({ id, name, slug }) in with `snapshot` as the
 * bootstrap, the heartbeat answered, and more routes as [method, path, reply].
 */
export async function scriptMember(mock, { team, snapshot, routes = [] }) {
  await mock.on("POST", "/api/auth/device/login", {
    status: 200,
    json: { access_token: "at-member", expires_in: 3600, refresh_token: "rt-member", team_id: team.id, team_slug: team.slug, team_name: team.name },
  });
  await mock.on("POST", "/api/auth/device/refresh", { status: 200, json: { access_token: "at-member", expires_in: 3600 } });
  await mock.on("GET", "/api/agent/bootstrap", { status: 200, json: snapshot });
  await mock.on("POST", "/api/agent/heartbeat", { status: 200, json: {} });
  for (const [method, path, reply] of routes) await mock.on(method, path, reply);
}

/**
 * A tray host, the mock service signing a member of `team` in with `snapshot` as the bootstrap
 * (more routes as [method, path, reply]), and the agent on both (with `env` added to its
 * environment), its tray icon registered. stop() ends all three, each even when another fails.
 */
export async function startMemberDesktop({ team, snapshot, routes = [], env = {} }) {
  const desktop = { host: await TrayHost.start() };
  desktop.stop = async () => {
    const failures = [];
    for (const stop of [() => desktop.agent?.stop(), () => desktop.mock?.stop(), () => desktop.host?.stop()]) {
      await Promise.resolve()
        .then(stop)
        .catch((e) => failures.push(e));
    }
    if (failures.length) throw failures[0];
  };
  try {
    const mock = (desktop.mock = await MockService.start());
    await scriptMember(mock, { team, snapshot, routes });
    desktop.agent = await Agent.start({ mock, env });
    await desktop.host.waitForItem();
    return desktop;
  } catch (e) {
    await desktop.stop().catch(() => {});
    throw e;
  }
}
