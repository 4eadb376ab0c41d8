// The fake shell the team benchmarks put in the widget page before its scripts, with the shell's
// own bridge after it.
import { bootstrap, jiraTask, teammate } from "../../../webview/tests/browser/fixtures.mjs";
import { bridgeScript } from "../../../webview/tests/browser/harness.mjs";

// In the page before its scripts: a shell that answers the widget's commands in place, a snapshot of
// the member (u1) and `teammates` others all online, and a press on the team button once it is
// enabled (unless `open` is false). With `tracked` the member tracks a task picked 42 minutes
// before, so the widget shows its ticking time and blinking dot.
function fakeShell(config) {
  const { realtimePort, open, dom, tracked, native, still = false } = config;
  // Each fetch reports every row seen 5 s before it.
  const snapshot = () => {
    const seen = new Date(Date.now() - 5_000).toISOString();
    return { ...config.snapshot, team_snapshot: config.snapshot.team_snapshot.map((r) => ({ ...r, last_seen_at: seen })) };
  };
  const answers = {
    fetch_bootstrap: snapshot,
    is_online: () => true,
    sync_online_silent: (args) => args.online,
    session_activity: () => ({
      active_seconds: 300,
      idle_seconds: 100,
      today_active_seconds: 900,
      today_idle_seconds: 100,
      task_active_seconds: 0,
      task_idle_seconds: 0,
      task_present: !!tracked,
    }),
    list_assigned_tasks: () => [],
    list_suggested_tasks: () => [],
    get_realtime_bootstrap: () => ({
      supabase_url: `http://127.0.0.1:${realtimePort}`,
      supabase_anon_key: "anon-key",
      token: "rt",
      expires_at: Math.floor(Date.now() / 1000) + 3600,
    }),
    "plugin:window|scale_factor": () => 1,
    "plugin:window|outer_size": () => ({ width: 520, height: 42 }),
    "plugin:window|inner_size": () => ({ width: 520, height: 42 }),
    "plugin:window|outer_position": () => ({ x: 100, y: 20 }),
  };
  const postMessage = (text) => {
    const { id, cmd, args } = JSON.parse(text);
    const value = answers[cmd]?.(args) ?? null;
    const reply = () => window.__QM_INTERNALS__.answer(id, true, JSON.stringify(value));
    if (native) reply();
    else setTimeout(reply, 0);
  };
  // With `native` the bridge's messages go to the host's real handler, which sends each back as a
  // script it runs in the page (team_panel_host with QM_PROBE_NATIVE), as the agent's answers come.
  if (native) window.__qmProbeAnswer = (base64) => postMessage(new TextDecoder().decode(Uint8Array.from(atob(base64), (c) => c.charCodeAt(0))));
  else Object.defineProperty(window, "webkit", { value: { messageHandlers: { qm: { postMessage } } } });
  if (dom) {
    // A change of teammate k in pass `pass`: turning away moves the first row to the top of the away
    // rows at the end; turning back online leaves the row where it is and changes its status. With
    // `still` no row moves: each change turns one row's dot and status text away or back online.
    const socket = new WebSocket(`ws://127.0.0.1:${realtimePort}/realtime/v1/websocket`);
    socket.onopen = () => socket.send(JSON.stringify(["1", "1", "probe", "phx_join", {}]));
    socket.onmessage = (m) => {
      const [, , , event, body] = JSON.parse(m.data);
      if (event !== "broadcast") return;
      const { pass, k } = body.payload;
      const list = document.querySelector("section.panel ul");
      if (!list) return;
      const rows = list.children;
      if (still) {
        const away = pass % 2 === 0;
        rows[k].querySelector(".status").textContent = away ? "Away" : "Online";
        rows[k].querySelector(".dot [data-status]").dataset.status = away ? "away" : "online";
      } else if (pass % 2 === 0) list.insertBefore(rows[0], rows[rows.length - k] ?? null);
      else {
        const row = rows[k];
        row.querySelector(".status").textContent = "Online";
        row.querySelector(".dot [data-status]").dataset.status = "online";
      }
    };
  }
  if (open) {
    const press = setInterval(() => {
      const button = document.querySelector('button[aria-expanded][aria-label="Show online teammates"]');
      if (button && !button.disabled) {
        clearInterval(press);
        button.click();
      }
    }, 100);
  }
}

// The member u1 and `teammates` others, all online, in the shared fixtures' shape.
function memberSnapshot({ teammates, tracked, team = "team-1" }) {
  const row = (i) =>
    teammate({
      user_id: `u${i}`,
      display_name: `Mate ${String(i).padStart(4, "0")}`,
      email: `mate${i}@example.test`,
      idle_since: undefined,
    });
  const picked = new Date(Date.now() - 42 * 60_000).toISOString();
  return bootstrap({
    user: { id: "u1", display_name: "Ana Lima", email: "ana@example.com" },
    role: "member",
    team: { id: team, name: "Core", slug: "core" },
    current: tracked
      ? jiraTask({ external_id: "10001", external_key: "QM-12", title: "Fix the login", url: null, selected_at: picked,
          active_seconds: 0, idle_seconds: 0, away_since: undefined })
      : null,
    team_snapshot: Array.from({ length: teammates + 1 }, (_, i) => row(i + 1)),
    activity_today: { active_seconds: 600, idle_seconds: 60 },
  });
}

export function pageScript(config) {
  const page = { ...config, snapshot: memberSnapshot(config) };
  return `(${fakeShell})(${JSON.stringify(page)});\n${bridgeScript()}`;
}
