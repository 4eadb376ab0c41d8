// Browser test harness: the built pages (webview/dist) served with the agent's content-security
// policy, in Debian's Chromium driven by playwright-core, with a fake shell bridge in place of the
// agent. Every invoke is recorded in order and answered from Node, so a test can script answers,
// hold one back and release it later, and send events to the page.
import { readFileSync, existsSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { extname, join, normalize, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { inflateSync } from "node:zlib";
import { chromium } from "playwright-core";
import ts from "typescript";

const here = fileURLToPath(new URL(".", import.meta.url));
export const root = resolve(here, "../../..");
export const dist = resolve(root, "webview/dist");

let generated;
/** The contract the core prints for the pages (src/lib/bridge/ipc.generated.ts): its values. */
export function contract() {
  if (generated) return generated;
  const source = readFileSync(join(root, "webview/src/lib/bridge/ipc.generated.ts"), "utf8");
  const { outputText } = ts.transpileModule(source, { compilerOptions: { module: ts.ModuleKind.CommonJS } });
  const exports = {};
  new Function("exports", outputText)(exports);
  return (generated = exports);
}

/** The policy the agent serves its pages with. */
export const contentSecurityPolicy = () => contract().pagePolicy;

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".map": "application/json",
  ".png": "image/png",
  ".svg": "image/svg+xml",
  ".json": "application/json",
};

/**
 * Serves a page build (webview/dist unless told) like the agent does: index.html for routes, 404 for
 * a missing file.
 */
export async function startServer({ dir = dist, csp = contentSecurityPolicy() } = {}) {
  if (!existsSync(join(dir, "index.html"))) throw new Error(`no page build in ${dir}: run the page build first`);
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? "/", "http://x").pathname);
    let file = normalize(join(dir, path));
    if (!file.startsWith(dir)) {
      res.writeHead(403).end();
      return;
    }
    if (!existsSync(file) || !statSync(file).isFile()) {
      if (extname(path)) {
        res.writeHead(404).end();
        return;
      }
      file = join(dir, "index.html");
    }
    res.writeHead(200, {
      "Content-Type": TYPES[extname(file)] ?? "application/octet-stream",
      "Content-Security-Policy": csp,
      "Cache-Control": "no-store",
    });
    res.end(readFileSync(file));
  });
  // Web-socket upgrades to the page's own origin go to the test that asked for them.
  let upgrade = null;
  const sockets = new Set();
  server.on("upgrade", (req, socket, head) => {
    sockets.add(socket);
    socket.once("close", () => sockets.delete(socket));
    if (upgrade) upgrade(req, socket, head);
    else socket.destroy();
  });
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  const { port } = server.address();
  return {
    origin: `http://127.0.0.1:${port}`,
    onUpgrade: (fn) => (upgrade = fn),
    close: () => {
      for (const socket of sockets) socket.destroy();
      return new Promise((ok) => server.close(ok));
    },
  };
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.QM_CHROMIUM ?? "/usr/bin/chromium",
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

export const UA = {
  linux: "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.0 Safari/605.1.15",
  windows:
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 Safari/537.36 Edg/131.0.0.0",
  macos: "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15",
};

/** An answer that rejects the invoke with the given text, as a failing command does. */
export const fail = (text) => ({ [FAIL]: text });
/** An answer that keeps the invoke pending until the test releases it. */
export const hold = () => ({ [HOLD]: true });
const FAIL = Symbol("fail");
const SETTLE = "__qm_settle";
const RECEIVED = "__qmFakeReceived";
const HOLD = Symbol("hold");

// Runs in the page before any of its scripts: a fake of the script-message handler the shell's
// bridge posts to. Each message goes to Node; its answer comes back through the bridge's own
// answer(), and is acknowledged as it arrives, before the page's own code sees it, so a test can
// wait until the page has handled an answer (FakeShell.waitForReply).
function installFakeHandler() {
  const postMessage = (text) => {
    const { id, cmd, args, bytes } = JSON.parse(text);
    window.__qmFakeInvoke(cmd, bytes ?? args).then((r) => {
      const value = r.ok ? r.value : r.error;
      window.__QM_INTERNALS__.answer(id, r.ok, JSON.stringify(value === undefined ? null : value));
      if (r.seq !== undefined) window.__qmFakeReceived(r.seq).catch(() => {});
    });
  };
  Object.defineProperty(window, "webkit", { value: { messageHandlers: { qm: { postMessage } } } });
}

/** The shell's page bridge as the agent injects it, with the values the agent fills in. */
export function bridgeScript() {
  const { limits } = contract();
  return readFileSync(join(root, "src/shell/core/bridge.js"), "utf8")
    .replace("@MAX_MESSAGE_BYTES@", String(limits.maxMessageBytes))
    .replace("@TOO_LARGE@", JSON.stringify(limits.tooLarge));
}

/**
 * Opens a page of the built app with a fake bridge.
 * answers: { [cmd]: value | fail(text) | hold() | (args, call) => value|Promise } — a command
 * without an answer resolves null; plugin:event|emit also dispatches to this page's listeners, as
 * the shell's broadcast does.
 * timezoneId: the computer's time zone; languages: navigator.languages (the first is also
 * navigator.language; an empty list leaves navigator.language ""); beforeLoad(page): runs after
 * the fake bridge is installed and before the page loads (for init scripts of a test's own);
 * deviceScaleFactor: the screen's scale (1 unless told).
 */
export async function openPage(browser, origin, options = {}) {
  const {
    path = "/tray",
    answers = {},
    userAgent = UA.linux,
    clock,
    localStorage: stored,
    viewport,
    timezoneId,
    languages,
    beforeLoad,
    deviceScaleFactor,
  } = options;
  const context = await browser.newContext({
    userAgent,
    viewport: viewport ?? { width: 324, height: 628 },
    ...(deviceScaleFactor ? { deviceScaleFactor } : {}),
    ...(timezoneId ? { timezoneId } : {}),
  });
  // Every wait is for a thing that must happen; the limit only bounds a failing test, so it fits a
  // busy two-core machine rather than a fast one.
  context.setDefaultTimeout(30000);
  const page = await context.newPage();
  const fake = new FakeShell(page, answers);
  page.on("console", (m) => fake.console.push({ type: m.type(), text: m.text() }));
  page.on("pageerror", (e) => fake.errors.push(String(e)));
  await page.exposeBinding("__qmFakeInvoke", (_source, cmd, args) => fake.invoke(cmd, args));
  await page.exposeBinding(RECEIVED, (_source, seq) => fake.received(seq));
  await page.addInitScript(installFakeHandler);
  await page.addInitScript({ content: bridgeScript() });
  if (stored) {
    await page.addInitScript((entries) => {
      if (sessionStorage.getItem("__qm_seeded")) return;
      sessionStorage.setItem("__qm_seeded", "1");
      for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
    }, stored);
  }
  if (languages) {
    await page.addInitScript((list) => {
      Object.defineProperty(Navigator.prototype, "languages", { get: () => Object.freeze([...list]) });
      Object.defineProperty(Navigator.prototype, "language", { get: () => list[0] ?? "" });
    }, languages);
  }
  if (clock) {
    const { paused, ...install } = clock === true ? {} : clock;
    if (paused) {
      // Stands still at the given time until the test moves it (runFor, fastForward, resume). The
      // clock starts a minute early: it runs until it is paused, and cannot be set back.
      const at = new Date(install.time ?? Date.now()).getTime();
      await page.clock.install({ ...install, time: at - 60_000 });
      await page.clock.pauseAt(at);
    } else await page.clock.install(install);
  }
  if (beforeLoad) await beforeLoad(page);
  await page.goto(origin + path);
  return fake;
}

export class FakeShell {
  constructor(page, answers) {
    this.page = page;
    this.answers = { ...answers };
    /** Every invoke in order: { cmd, args }. */
    this.calls = [];
    this.console = [];
    this.errors = [];
    this.pending = [];
    this.waiters = [];
  }

  /** Commands invoked so far, without the event plumbing (listen/unlisten). */
  commands() {
    return this.calls.filter((c) => c.cmd !== "plugin:event|listen" && c.cmd !== "plugin:event|unlisten");
  }

  callsOf(cmd) {
    return this.calls.filter((c) => c.cmd === cmd);
  }

  answer(cmd, spec) {
    this.answers[cmd] = spec;
  }

  async invoke(cmd, args) {
    if (cmd === SETTLE) return { ok: true, value: null };
    const seq = this.calls.length;
    const call = { cmd, args, seq, received: false };
    this.calls.push(call);
    for (const w of this.waiters.splice(0)) w();
    if (cmd === "plugin:event|emit") {
      await this.emit(args.event, args.payload);
    }
    let spec = this.answers[cmd];
    if (typeof spec === "function") {
      try {
        spec = await spec(args, call);
      } catch (e) {
        spec = fail(String(e?.message ?? e));
      }
    }
    if (spec && typeof spec === "object" && spec[HOLD]) {
      return new Promise((settle) => this.pending.push({ cmd, args, settle: (r) => settle({ ...r, seq }) }));
    }
    if (spec && typeof spec === "object" && FAIL in spec) return { ok: false, error: spec[FAIL], seq };
    return { ok: true, value: spec === undefined ? null : spec, seq };
  }

  received(seq) {
    const call = this.calls[seq];
    if (call) call.received = true;
    for (const w of this.waiters.splice(0)) w();
  }

  /** Answers the oldest held invoke of cmd (with a value, or fail(text)). */
  release(cmd, spec = null) {
    const i = this.pending.findIndex((p) => p.cmd === cmd);
    if (i < 0) throw new Error(`no held call of ${cmd}`);
    const [p] = this.pending.splice(i, 1);
    p.settle(spec && typeof spec === "object" && FAIL in spec ? { ok: false, error: spec[FAIL] } : { ok: true, value: spec });
  }

  heldCount(cmd) {
    return this.pending.filter((p) => p.cmd === cmd).length;
  }

  /** Sends an event to the page's listeners, as the shell does. */
  async emit(event, payload = null) {
    await this.page.evaluate(([e, p]) => window.__QM_INTERNALS__.dispatch(e, JSON.stringify(p)), [event, payload]);
  }

  /**
   * Returns once every invoke the page made before this call has been recorded: a round trip
   * through the same channel, so a test can tell that a command was never sent.
   */
  async settle() {
    await this.page.evaluate((cmd) => window.__qmFakeInvoke(cmd, {}), SETTLE);
  }

  /**
   * Waits (real time, at most 30 s) until the answer to the count-th invoke of cmd has reached the
   * page, then until the page has handled it: whatever the page did on it at once (invokes, state,
   * the rendering that follows) has happened when this returns. The barrier for "the answer
   * caused nothing".
   */
  async waitForReply(cmd, count = 1) {
    await until(() => {
      if (!this.callsOf(cmd)[count - 1]?.received) throw new Error(`no answer to call ${count} of ${cmd} reached the page`);
    }, this.#wake);
    await this.settle();
  }

  /** Waits (real time, at most 30 s) until cmd has been invoked count times. */
  waitForCall(cmd, count = 1) {
    return until(() => {
      const calls = this.callsOf(cmd);
      if (calls.length < count) {
        throw new Error(`${cmd} invoked ${calls.length} times, expected ${count}; calls: ${this.calls.map((c) => c.cmd).join(", ")}`);
      }
      return calls[count - 1];
    }, this.#wake);
  }

  // A call or an answer arriving wakes the waits at once.
  #wake = (ok) => this.waiters.push(ok);
}

/**
 * Polls (real time, at most 30 s) until check() stops throwing; answers its value, or throws what
 * the last check threw. wake(fn), when given, takes a function that cuts the pause short.
 */
export async function until(check, wake) {
  const deadline = Date.now() + 30000;
  for (;;) {
    try {
      return await check();
    } catch (e) {
      if (Date.now() > deadline) throw e;
      await new Promise((ok) => {
        wake?.(ok);
        setTimeout(ok, 20);
      });
    }
  }
}

/**
 * Decodes a PNG as Chromium writes its screenshots (8-bit RGB or RGBA, not interlaced) into
 * { width, height, at(x, y) → [r, g, b, a] }.
 */
export function decodePng(png) {
  let width = 0;
  let height = 0;
  let channels = 0;
  const idat = [];
  for (let at = 8; at < png.length; ) {
    const length = png.readUInt32BE(at);
    const type = png.toString("latin1", at + 4, at + 8);
    const body = png.subarray(at + 8, at + 8 + length);
    if (type === "IHDR") {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      const [depth, colour, , , interlace] = body.subarray(8, 13);
      channels = { 2: 3, 6: 4 }[colour];
      if (depth !== 8 || !channels || interlace !== 0) throw new Error(`unsupported PNG: depth ${depth}, colour ${colour}`);
    } else if (type === "IDAT") idat.push(body);
    at += 12 + length;
  }
  const raw = inflateSync(Buffer.concat(idat));
  const stride = width * channels;
  const out = Buffer.alloc(height * stride);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let i = 0; i < stride; i++) {
      const a = i >= channels ? out[y * stride + i - channels] : 0;
      const b = y > 0 ? out[(y - 1) * stride + i] : 0;
      const c = y > 0 && i >= channels ? out[(y - 1) * stride + i - channels] : 0;
      const p = a + b - c;
      const [pa, pb, pc] = [Math.abs(p - a), Math.abs(p - b), Math.abs(p - c)];
      const paeth = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      const predictor = [0, a, b, (a + b) >> 1, paeth][filter];
      out[y * stride + i] = (line[i] + predictor) & 0xff;
    }
  }
  return {
    width,
    height,
    at(x, y) {
      const i = y * stride + x * channels;
      return [out[i], out[i + 1], out[i + 2], channels === 4 ? out[i + 3] : 255];
    },
  };
}

/** What the page shows in a box of CSS pixels (page coordinates), over Chromium's white page. */
export async function pixels(page, clip) {
  return decodePng(await page.screenshot({ clip, animations: "disabled" }));
}

/** Relative luminance of a pixel, 0 (black) to 1 (white). */
export const luminance = ([r, g, b]) => (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255;

/** Starts a server and a browser for one test file; returns a context with close(). */
export async function suite() {
  const server = await startServer();
  const browser = await launchBrowser();
  return {
    origin: server.origin,
    browser,
    open: (options) => openPage(browser, server.origin, options),
    /** Web-socket upgrades to the pages' origin: fn(req, socket, head), or null to refuse them. */
    onUpgrade: server.onUpgrade,
    close: async () => {
      await browser.close();
      await server.close();
    },
  };
}
