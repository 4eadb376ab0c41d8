// What the web process's memory grows with, in minutes rather than hours: the built widget page with
// a tracked task and its team panel open, as the day-long run leaves it, in several windows at once
// (team_panel_host, see-through under xcompmgr as the agent's widget is under a compositor), each a
// variant, all given the same presence changes on the team's channel. Every few seconds it reads
// each web process's anonymous memory and RSS (/proc/PID/smaps_rollup) and at the end prints their
// slopes after the warm-up, by least squares. A variant is a list of words joined by "+":
//   pace        the page as it runs (the reference)
//   clockN      the page's clock N times faster: its timers fire N times as often and Date and
//               performance.now move N times as fast, so an hour of its own work passes in 60/N min
//   frames      a test-only animation that repaints a corner 60 times a second, the page at its pace
//   notask      no tracked task (no blinking dot, no ticking time)
//   closed      the team panel left closed
//   nosentry    without the agent's error-reporting page script
//   native      the shell's answers evaluated in the page by the host, as the agent sends them
//   opaque      an opaque window painted without GL (the widget without a compositor)
//   dom         the page's rows changed by hand, by plain DOM calls over a channel of the probe, as
//               the page would change them (the row moved, or its status text and dot), while the
//               page itself hears no change
//   still       changes that move no row: the teammates stay away and each change gives one a new
//               away reason (its status text); with dom, one row's dot and text turn away or back
//   gc          before every sample the page's JavaScript garbage collected and the C heap's free
//               pages handed back (gc_module.cpp), so the sample is what the process still holds;
//               then the page's elements, the team panel's rows and the JavaScript heap are read too
//   notrim      without the agent's web-process module (its periodic malloc_trim)
//   NAME=VALUE  an environment variable of that window's processes, after the agent's WebKit levers
//   -NAME       that variable unset (an agent's lever left at WebKit's default)
// Run inside scripts/with-desktop.sh, from the repository's root, after cmake --build build:
//   node bench/probes/team/web_growth.mjs [--minutes 10] [--warmup 2] [--every 5] [--rate 1] [--teammates 2]
//        [--dist webview/dist] [--csv FILE] [--shots DIR] pace clock60 frames ...
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { parseArgs } from "node:util";
import { startRealtimeService } from "../../../tests/tools/realtime/realtime_service.mjs";
import { contentSecurityPolicy, startServer } from "../../../webview/tests/browser/harness.mjs";
import { pageScript } from "./fake_shell.mjs";

const root = resolve(fileURLToPath(new URL(".", import.meta.url)), "../../..");
const { values, positionals } = parseArgs({
  allowPositionals: true,
  options: {
    build: { type: "string", default: join(root, "build") },
    dist: { type: "string", default: join(root, "webview/dist") },
    minutes: { type: "string", default: "10" },
    warmup: { type: "string", default: "2" },
    every: { type: "string", default: "5" },
    rate: { type: "string", default: "1" },
    teammates: { type: "string", default: "2" },
    csv: { type: "string" },
    // A screenshot of each window at the end, as DIR/N.png.
    shots: { type: "string" },
  },
});
const variants = (positionals.length ? positionals : ["pace", "clock60", "frames"]).map((name) => {
  const v = { name, clock: 1, frames: false, tracked: true, open: true, sentry: true, seeThrough: true, gc: false, trim: true, native: false, dom: false, still: false, env: {}, unset: [] };
  for (const word of name.split("+")) {
    if (word === "pace") continue;
    else if (/^clock\d+$/.test(word)) v.clock = Number(word.slice(5));
    else if (word === "frames") v.frames = true;
    else if (word === "notask") v.tracked = false;
    else if (word === "closed") v.open = false;
    else if (word === "nosentry") v.sentry = false;
    else if (word === "opaque") v.seeThrough = false;
    else if (word === "gc") v.gc = true;
    else if (word === "notrim") v.trim = false;
    else if (word === "native") v.native = true;
    else if (word === "dom") v.dom = true;
    else if (word === "still") v.still = true;
    else if (word.startsWith("-")) v.unset.push(word.slice(1));
    else if (word.includes("=")) v.env[word.slice(0, word.indexOf("="))] = word.slice(word.indexOf("=") + 1);
    else throw new Error(`unknown variant word ${word}`);
  }
  return v;
});
const minutes = Number(values.minutes);
const warmup = Number(values.warmup);
const rate = Number(values.rate);
const teammates = Number(values.teammates);
const TOPIC = "realtime:team:team-1";
// The team of the windows whose changes move no row, and one that hears none (dom).
const STILL_TOPIC = "realtime:team:team-2";
const teamOf = (v) => (v.dom ? "team-quiet" : v.still ? "team-2" : "team-1");
// The agent's WebKit levers (tune_webkit in src/app/main.cpp), which its web processes inherit.
const LEVERS = {
  WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR: "1",
  Malloc: "1",
  JSC_numberOfGCMarkers: "1",
  WEBKIT_SKIA_ENABLE_CPU_RENDERING: "1",
  LP_NUM_THREADS: "1",
};

const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));

// Before the page's scripts: its clock N times faster. Timers are shortened, Date and
// performance.now run N times as fast from the moment the page starts.
function fastClock(n) {
  const RealDate = Date;
  const realNow = RealDate.now;
  const realPerf = performance.now.bind(performance);
  const d0 = realNow();
  const p0 = realPerf();
  const now = () => d0 + (realNow() - d0) * n;
  class FastDate extends RealDate {
    constructor(...args) {
      if (args.length === 0) super(now());
      else super(...args);
    }
    static now() {
      return now();
    }
  }
  window.Date = FastDate;
  performance.now = () => p0 + (realPerf() - p0) * n;
  const { setTimeout: st, setInterval: si } = window;
  window.setTimeout = (fn, ms = 0, ...rest) => st(fn, ms / n, ...rest);
  window.setInterval = (fn, ms = 0, ...rest) => si(fn, ms / n, ...rest);
}

// A corner that repaints every frame: a colour animation, which WebKit runs on the main thread.
function forcedFrames() {
  const style = document.createElement("style");
  style.textContent =
    "@keyframes qm-probe { from { background: #102030; } to { background: #304050; } }" +
    "#qm-probe { position: fixed; right: 0; bottom: 0; width: 4px; height: 4px; animation: qm-probe 1s linear infinite alternate; }";
  const add = () => {
    document.head.append(style);
    const corner = document.createElement("div");
    corner.id = "qm-probe";
    document.body.append(corner);
  };
  document.addEventListener("DOMContentLoaded", add);
}

const sentryPage = () =>
  readFileSync(join(root, "src/reporting/page/dist/sentry-page.js"), "utf8").replace("__DEBUG__", "false");

function script(v, realtimePort) {
  const parts = [];
  if (v.clock !== 1) parts.push(`(${fastClock})(${v.clock});`);
  parts.push(pageScript({ teammates, realtimePort, open: v.open, dom: v.dom, still: v.still, team: teamOf(v), tracked: v.tracked, native: v.native }));
  if (v.sentry) parts.push(sentryPage());
  if (v.frames) parts.push(`(${forcedFrames})();`);
  return parts.join("\n");
}

function memory(pid) {
  const text = readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
  const kb = (key) => Number(text.match(new RegExp(`^${key}:\\s+(\\d+) kB`, "m"))[1]);
  return { anon: kb("Anonymous") / 1024, rss: kb("Rss") / 1024 };
}
function cpu(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, "utf8").replace(/^.*\) /, "").split(" ");
  return (Number(fields[11]) + Number(fields[12])) / 100;
}
function webProcess(parent) {
  for (const task of readFileSync(`/proc/${parent}/task/${parent}/children`, "utf8").trim().split(/\s+/)) {
    if (task && readFileSync(`/proc/${task}/comm`, "utf8").startsWith("WebKitWebProces")) return Number(task);
  }
  return undefined;
}
/** Least-squares slope of ys over xs. */
function slope(xs, ys) {
  const n = xs.length;
  const mx = xs.reduce((a, b) => a + b, 0) / n;
  const my = ys.reduce((a, b) => a + b, 0) / n;
  let sxy = 0;
  let sxx = 0;
  for (let i = 0; i < n; i++) {
    sxy += (xs[i] - mx) * (ys[i] - my);
    sxx += (xs[i] - mx) ** 2;
  }
  return sxy / sxx;
}

const realtime = await startRealtimeService();
const ws = `http://127.0.0.1:${realtime.port} ws://127.0.0.1:${realtime.port}`;
const server = await startServer({
  dir: resolve(values.dist),
  csp: contentSecurityPolicy().replace("connect-src 'self'", `connect-src 'self' ${ws}`),
});
const compositor = spawn("xcompmgr", [], { stdio: "ignore" });
await sleep(1000);
const work = mkdtempSync(join(tmpdir(), "web-growth-"));
// The web processes' modules: the collector always, the agent's own unless left out.
const build = resolve(values.build);
for (const [dir, withTrim] of [["modules", true], ["modules-notrim", false]]) {
  mkdirSync(join(work, dir));
  symlinkSync(join(build, "bench/web-growth/libweb_growth_gc.so"), join(work, dir, "libweb_growth_gc.so"));
  if (withTrim)
    symlinkSync(join(build, "src/lib/quillmarsh/web-process/libqm_web_process.so"), join(work, dir, "libqm_web_process.so"));
}
const hosts = [];
try {
  for (const [i, v] of variants.entries()) {
    const file = join(work, `page-${i}.js`);
    writeFileSync(file, script(v, realtime.port));
    const env = { ...process.env, ...LEVERS, ...v.env, QM_WEB_EXTENSIONS: join(work, v.trim ? "modules" : "modules-notrim") };
    if (v.native) env.QM_PROBE_NATIVE = "1";
    for (const name of v.unset) delete env[name];
    const args = [`${server.origin}/widget/compact`, file, "520", "300", ...(v.seeThrough ? ["see-through"] : [])];
    const host = spawn(join(build, "bench/team_panel_host"), args, { env, stdio: ["pipe", "pipe", "inherit"] });
    const lines = [];
    let wake = () => {};
    host.stdout.on("data", (d) => {
      lines.push(...String(d).split("\n").filter(Boolean));
      wake();
    });
    const next = async (word) => {
      for (;;) {
        const at = lines.findIndex((l) => l.startsWith(word));
        if (at >= 0) return lines.splice(at, 1)[0];
        if (host.exitCode !== null) throw new Error(`the host of ${v.name} ended (${host.exitCode})`);
        await new Promise((ok) => {
          wake = ok;
          setTimeout(ok, 200);
        });
      }
    };
    await next("loaded");
    // Side by side, so each shows whole on the screen.
    const place = `xdotool search --onlyvisible --pid ${host.pid} --name team-panel | head -1 | xargs -I{} xdotool windowmove {} $0 $1`;
    await new Promise((ok) => spawn("sh", ["-c", place, String((i % 3) * 540), String(Math.floor(i / 3) * 320)]).once("exit", ok));
    let web;
    for (let t = 0; t < 50 && !(web = webProcess(host.pid)); t++) await sleep(100);
    if (!web) throw new Error(`no web process for ${v.name}`);
    hosts.push({ v, host, web, next, samples: [] });
  }
  // Each window joins its team's channel, and with dom the probe's too.
  const joinedBy = () =>
    [...realtime.hub.conns].reduce((n, c) => n + [...c.topics.keys()].filter((t) => t.startsWith("realtime:team:") || t === "probe").length, 0);
  const joins = hosts.length + hosts.filter((h) => h.v.dom).length;
  for (let t = 0; t < 200 && joinedBy() < joins; t++) await sleep(100);
  console.error(`web_growth: ${hosts.length} windows, ${joinedBy()} on a team channel; ${minutes} min`);

  // As team_traffic.mjs: each change turns one teammate away, the next pass back online.
  let sent = 0;
  const r0 = Date.now();
  const traffic = setInterval(() => {
    const owed = Math.floor(((Date.now() - r0) * rate) / 1000);
    for (; sent < owed; sent++) {
      const status = Math.floor(sent / teammates) % 2 ? "online" : "away";
      const user_id = `u${2 + (sent % teammates)}`;
      realtime.hub.broadcast(TOPIC, "presence_changed", { user_id, status, away_reason: null });
      realtime.hub.broadcast(STILL_TOPIC, "presence_changed", { user_id, status: "away", away_reason: `Break ${Math.floor(sent / teammates) % 2}` });
      realtime.hub.broadcast("probe", "move", { pass: Math.floor(sent / teammates), k: sent % teammates });
    }
  }, 50);

  const t0 = Date.now();
  const c0 = hosts.map((h) => cpu(h.web));
  while (Date.now() - t0 < minutes * 60_000) {
    const at = Date.now();
    for (const h of hosts) if (h.v.gc) h.host.stdin.write("gc\n");
    const held = new Map();
    for (const h of hosts.filter((h) => h.v.gc)) {
      const line = await h.next("gc");
      if (!line.startsWith("gc {")) throw new Error("the page's garbage was not collected");
      held.set(h, JSON.parse(line.slice(3)));
    }
    const min = (Date.now() - t0) / 60_000;
    for (const h of hosts) h.samples.push({ min, ...memory(h.web), ...held.get(h) });
    await sleep(Math.max(0, Number(values.every) * 1000 - (Date.now() - at)));
  }
  clearInterval(traffic);
  if (values.shots)
    for (const [i, h] of hosts.entries()) {
      const shot = `import -window "$(xdotool search --onlyvisible --pid ${h.host.pid} --name team-panel | head -1)" "$0"`;
      await new Promise((ok) => spawn("sh", ["-c", shot, join(resolve(values.shots), `${i}.png`)]).once("exit", ok));
    }

  const elapsedH = (Date.now() - t0) / 3_600_000;
  console.log(
    `web process per window; ${minutes} min, slopes after ${warmup} min; ${rate} presence change(s) a second to ${teammates} teammates`,
  );
  console.log(
    ["variant", "anon MB", "RSS MB", "anon MB/h", "RSS MB/h", "anon MB/page-h", "CPU s/h", "elements", "/h", "rows", "JS heap MB", "MB/h", "JS objects", "/h"].join("\t"),
  );
  for (const [i, h] of hosts.entries()) {
    const kept = h.samples.filter((s) => s.min >= warmup);
    const xs = kept.map((s) => s.min / 60);
    const anon = slope(xs, kept.map((s) => s.anon));
    const rss = slope(xs, kept.map((s) => s.rss));
    const last = h.samples.at(-1);
    // What the page still held after each collection (gc only).
    const heldBy = (key, unit = 1) =>
      last[key] === undefined ? ["", ""] : [(last[key] / unit).toFixed(key === "heap" ? 2 : 0), slope(xs, kept.map((s) => s[key] / unit)).toFixed(key === "heap" ? 3 : 1)];
    console.log(
      [
        h.v.name,
        last.anon.toFixed(1),
        last.rss.toFixed(1),
        anon.toFixed(2),
        rss.toFixed(2),
        (anon / h.v.clock).toFixed(3),
        ((cpu(h.web) - c0[i]) / elapsedH).toFixed(0),
        ...heldBy("nodes"),
        last.rows ?? "",
        ...heldBy("heap", 1024 * 1024),
        ...heldBy("objects"),
      ].join("\t"),
    );
  }
  if (values.csv)
    writeFileSync(
      values.csv,
      "variant,minute,anon_mb,rss_mb,elements,rows,js_heap_bytes,js_objects\n" +
        hosts
          .flatMap((h) =>
            h.samples.map((s) => `${h.v.name},${s.min.toFixed(3)},${s.anon.toFixed(3)},${s.rss.toFixed(3)},${s.nodes ?? ""},${s.rows ?? ""},${s.heap ?? ""},${s.objects ?? ""}`),
          )
          .join("\n") +
        "\n",
    );
} finally {
  for (const h of hosts) h.host.kill();
  compositor.kill();
  await server.close();
  await realtime.close();
  rmSync(work, { recursive: true, force: true });
}
process.exit(0);
