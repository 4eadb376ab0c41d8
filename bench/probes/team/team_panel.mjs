// The widget's team panel in WebKit without GL, as the agent paints it without a compositor, beside
// the same panel of other page builds: the built widget page (webview/dist, or another build's) in
// one opaque window (team_panel_host), a fake shell in the page that answers a snapshot of N
// teammates, all online, and the test realtime service pushing presence changes on the team's
// channel, each turning one teammate away or back online (a row that moves in the list). Reports the
// web process's CPU with the panel open and no traffic, and its CPU per change at a rate, less that
// idle share. Much quicker than agent_bench's team part, which starts the whole agent; what it
// leaves out is the agent's own work. Run inside scripts/with-desktop.sh:
//   node bench/probes/team/team_panel.mjs --host build/bench/team_panel_host [--teammates 100,500]
//        [--rate 100] [--seconds 10] [--rounds 2] [--closed] [--shots DIR] [--perf DIR] LABEL=DIST_DIR ...
// Builds take turns within each round, so a slow spell of the machine falls on all of them.
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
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
    host: { type: "string", default: join(root, "build/bench/team_panel_host") },
    teammates: { type: "string", default: "100" },
    rate: { type: "string", default: "100" },
    seconds: { type: "string", default: "10" },
    rounds: { type: "string", default: "2" },
    // The widget with its team panel closed too: the page's script alone, no rows to lay out.
    closed: { type: "boolean", default: false },
    // A screenshot of the screen after each build's traffic, as DIR/LABEL-N.png.
    shots: { type: "string" },
    // The page's own script left out: each change is made to the panel's rows by hand, as the page
    // would make it (the row moved, or its status texts and dot changed), over a channel of the probe.
    dom: { type: "boolean", default: false },
    // A CPU profile of the web process during each build's traffic (perf record), DIR/LABEL-N.data.
    perf: { type: "string" },
  },
});
const builds = (positionals.length ? positionals : [`this=${join(root, "webview/dist")}`]).map((arg) => {
  const [label, dir] = arg.includes("=") ? arg.split("=") : [arg, arg];
  if (!existsSync(join(dir, "index.html"))) throw new Error(`no page build in ${dir}`);
  return { label, dir: resolve(dir) };
});
const sizes = values.teammates.split(",").map(Number);
const rate = Number(values.rate);
const seconds = Number(values.seconds);
const TOPIC = "realtime:team:team-1";
const TICK = 100; // clock ticks a second of /proc/PID/stat

const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));
const realtime = await startRealtimeService();

/** CPU seconds of a process (user and system). */
function cpu(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, "utf8").replace(/^.*\) /, "").split(" ");
  return (Number(fields[11]) + Number(fields[12])) / TICK;
}
function pssMb(pid) {
  const m = readFileSync(`/proc/${pid}/smaps_rollup`, "utf8").match(/^Pss:\s+(\d+) kB/m);
  return m ? Number(m[1]) / 1024 : NaN;
}
function webProcess(parent) {
  for (const pid of readdirSync("/proc").filter((p) => /^\d+$/.test(p))) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
      const name = stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")"));
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (ppid === parent && name.startsWith("WebKitWebProces")) return Number(pid);
    } catch {
      // gone meanwhile
    }
  }
  return undefined;
}
/** Waits until the process used under 5 % of a core for two seconds in a row (at most 30 s). */
async function quiet(pid) {
  const start = Date.now();
  let calm = 0;
  while (calm < 4 && Date.now() - start < 30_000) {
    const c0 = cpu(pid);
    await sleep(500);
    calm = cpu(pid) - c0 < 0.025 ? calm + 1 : 0;
  }
}
const joined = () => [...realtime.hub.conns].filter((c) => c.topics.has(TOPIC)).length;

/** The built pages as the agent serves them, the test realtime service admitted. */
function serve(dir) {
  const ws = `http://127.0.0.1:${realtime.port} ws://127.0.0.1:${realtime.port}`;
  return startServer({ dir, csp: contentSecurityPolicy().replace("connect-src 'self'", `connect-src 'self' ${ws}`) });
}

/** One build's widget with `teammates`, its team panel open or not: idle CPU, and per change at `rate`. */
async function measure(build, teammates, open) {
  const work = mkdtempSync(join(tmpdir(), "team-panel-"));
  const server = await serve(build.dir);
  const script = join(work, "page.js");
  writeFileSync(script, pageScript({ teammates, realtimePort: realtime.port, open, dom: values.dom }));
  const host = spawn(values.host, [`${server.origin}/widget/compact`, script, "520", "300"], { stdio: ["ignore", "pipe", "inherit"] });
  try {
    await new Promise((ok, fail) => {
      host.stdout.on("data", (d) => /loaded/.test(String(d)) && ok());
      host.once("exit", (code) => fail(new Error(`host ended (${code})`)));
    });
    let web;
    for (let i = 0; i < 50 && !(web = webProcess(host.pid)); i++) await sleep(100);
    for (let i = 0; i < 200 && joined() === 0; i++) await sleep(100);
    if (joined() === 0) throw new Error("the page never joined the team's channel");
    await sleep(1000);
    await quiet(web);

    const pss0 = pssMb(web);
    const t0 = Date.now();
    const c0 = cpu(web);
    await sleep(seconds * 1000);
    const idlePerS = (cpu(web) - c0) / ((Date.now() - t0) / 1000);

    // As team_traffic.mjs: every change is one, each pass over the team turns it away, the next back.
    let sent = 0;
    const label = `${build.label}-${teammates}${open ? "" : "-closed"}`;
    const perf =
      values.perf &&
      spawn("perf", ["record", "-F", "999", "-g", "-p", String(web), "-o", join(values.perf, `${label}.data`)], { stdio: "ignore" });
    const c1 = cpu(web);
    const r0 = Date.now();
    const timer = setInterval(() => {
      const owed = Math.floor(((Date.now() - r0) * rate) / 1000);
      for (; sent < owed; sent++) {
        const status = Math.floor(sent / teammates) % 2 ? "online" : "away";
        if (values.dom) realtime.hub.broadcast("probe", "move", { pass: Math.floor(sent / teammates), k: sent % teammates });
        else realtime.hub.broadcast(TOPIC, "presence_changed", { user_id: `u${2 + (sent % teammates)}`, status, away_reason: null });
      }
    }, 10);
    await sleep(seconds * 1000);
    clearInterval(timer);
    await sleep(1000); // the last changes reach the page
    if (perf) {
      perf.kill("SIGINT");
      await new Promise((ok) => perf.once("exit", ok));
    }
    const spent = cpu(web) - c1;
    const elapsed = (Date.now() - r0) / 1000;
    const out = {
      idle_s_h: idlePerS * 3600,
      ms_per_change: ((spent - idlePerS * elapsed) * 1000) / sent,
      pss_slope_mb_min: (pssMb(web) - pss0) / ((Date.now() - t0) / 60_000),
    };
    if (values.dom && realtime.hub.broadcast("probe", "noop", {}) === 0) throw new Error("the probe's channel was not joined");
    if (values.shots) {
      const shot = `import -window "$(xdotool search --onlyvisible --pid ${host.pid} --name team-panel | head -1)" "$0"`;
      await new Promise((ok) => spawn("sh", ["-c", shot, join(values.shots, `${label}.png`)]).once("exit", ok));
    }
    return out;
  } finally {
    host.kill();
    await new Promise((ok) => (host.exitCode === null ? host.once("exit", ok) : ok()));
    while ([...realtime.hub.conns].some((c) => c.topics.size > 0)) await sleep(50);
    await server.close();
    rmSync(work, { recursive: true, force: true });
  }
}

const results = new Map();
for (let round = 0; round < Number(values.rounds); round++)
  for (const teammates of sizes)
    for (const open of values.closed ? [false, true] : [true])
      for (const build of builds) {
        const r = await measure(build, teammates, open);
        const key = `${teammates}\t${build.label}\t${open ? "open" : "closed"}`;
        results.set(key, [...(results.get(key) ?? []), r]);
        console.error(`round ${round + 1}: ${key.replaceAll("\t", " ")}: ${r.ms_per_change.toFixed(2)} ms a change`);
      }
const median = (xs) => {
  const s = xs.filter(Number.isFinite).sort((a, b) => a - b);
  return s.length ? (s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2) : NaN;
};
console.log(`web process, WebKit without GL; ${rate} changes a second for ${seconds} s; medians of ${values.rounds} rounds (each round's value)`);
console.log(["teammates", "build", "panel", "ms/change", "idle s/h", "PSS MB/min"].join("\t"));
for (const [key, rs] of results) {
  const col = (f, digits) => `${median(rs.map(f)).toFixed(digits)} (${rs.map((r) => f(r).toFixed(digits)).join(" ")})`;
  console.log([key, col((r) => r.ms_per_change, 2), col((r) => r.idle_s_h, 1), col((r) => r.pss_slope_mb_min, 2)].join("\t"));
}
await realtime.close();
process.exit(0);
