import { execFileSync, spawn } from "node:child_process";
import { Agent, MockService, TrayHost } from "./fixture.js";
import { waitFor } from "./webdriver.js";
const out = process.env.SHOTS;
const tag = process.env.COMP ? "comp" : "nocomp";
const xdo = (...a) => execFileSync("xdotool", a.map(String), { encoding: "utf8" }).trim();
const win = (pid, t) => { try { return xdo("search", "--all", "--onlyvisible", "--pid", pid, "--name", `^${t}$`).split("\n")[0]; } catch { return null; } };
const geo = (id) => { const i = execFileSync("xwininfo", ["-id", id], { encoding: "utf8" }); const f = (n) => Number(i.match(new RegExp(`${n}:\\s+(-?\\d+)`))[1]); return { x: f("Absolute upper-left X"), y: f("Absolute upper-left Y"), w: f("Width"), h: f("Height") }; };
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function shot(name, id) {
  for (const bg of ["white", "black"]) {
    execFileSync("xsetroot", ["-solid", bg]);
    await sleep(700);
    const g = geo(id);
    const pad = 20;
    execFileSync("import", ["-window", "root", "-crop", `${g.w + 2 * pad}x${g.h + 2 * pad}+${g.x - pad}+${g.y - pad}`, `${out}/${tag}-${name}-${bg}.png`]);
  }
}
let comp;
if (process.env.COMP) { comp = spawn("xcompmgr", [], { stdio: "ignore" }); await sleep(500); }
const host = await TrayHost.start();
const mock = await MockService.start();
const later = () => new Date(Date.now() + 3600000).toISOString();
await mock.on("POST", "/api/auth/device/login", { status: 200, json: { access_token: "a", expires_in: 3600, refresh_token: "r", team_id: "t", team_slug: "s", team_name: "Team" } });
await mock.on("POST", "/api/auth/device/refresh", { status: 200, json: { access_token: "a", expires_in: 3600 } });
await mock.on("GET", "/api/agent/bootstrap", { status: 200, json: { user: { id: "me", display_name: "Mia Example", email: "mia@example.test", locale: "en" }, role: "member", team: { id: "t", name: "Team", slug: "s" }, tasks: [], current: null, team_snapshot: [{ user_id: "me", display_name: "Mia Example", email: "m", role: "member", status: "online", manual_status: null, away_reason: null, last_seen_at: later(), current: null }, { user_id: "u2", display_name: "Ugo Mate", email: "u", role: "member", status: "online", manual_status: null, away_reason: null, last_seen_at: later(), current: null }], activity_today: { active_seconds: 0, idle_seconds: 0 } } });
await mock.on("POST", "/api/agent/heartbeat", { status: 200, json: {} });
const agent = await Agent.start({ mock });
const s = agent.session; const pid = agent.child.proc.pid;
try {
  await s.switchToWindowByUrl((u) => new URL(u).pathname === "/tray");
  await s.waitForElement(() => s.css("input[type=email]"));
  await sleep(1500);
  await shot("tray-signedout", win(pid, "Quillmarsh"));
  await (await s.css("input[type=email]")).type("mia@example.test");
  await (await s.css("input[type=password]")).type("x");
  await (await s.byName("Sign in")).click();
  await s.waitForElement(() => s.css(".pill.away"), { timeoutMs: 20000 });
  await sleep(1500);
  await shot("tray-signedin", win(pid, "Quillmarsh"));
  await (await s.css(".pill.away")).click();
  await sleep(1000);
  await shot("tray-away-open", win(pid, "Quillmarsh"));
  await (await s.css(".away-menu .chip")).click();
  await sleep(1000);
  await shot("tray-away-closed", win(pid, "Quillmarsh"));
  await s.switchToWindowByUrl((u) => new URL(u).pathname === "/widget/compact", { timeoutMs: 20000 });
  await sleep(1500);
  const w = () => win(pid, "Quillmarsh widget");
  await shot("widget-pill", w());
  const team = await s.waitForElement(() => s.byName("Show online teammates"));
  await waitFor(async () => (await team.text()).includes("1/1"), { timeoutMs: 20000 });
  await team.click(); await sleep(1000);
  await shot("widget-team-open", w());
  await team.click(); await sleep(1000);
  await shot("widget-team-closed", w());
} finally {
  await agent.stop(); await mock.stop(); await host.stop(); comp?.kill();
}
