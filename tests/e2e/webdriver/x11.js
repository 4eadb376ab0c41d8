// The X server's side of the agent's windows: geometry from xwininfo, pointer and keys from
// xdotool, so what the tests check is what the window manager did with real input.
import { execFileSync, spawnSync } from "node:child_process";

export const x = (cmd, args) =>
  execFileSync(cmd, args, { encoding: "utf8", timeout: 10000, stdio: ["ignore", "pipe", "ignore"] }).trim();
export const xdo = (...args) => x("xdotool", args.map(String));

// The visible windows that xdotool search's criteria match. xdotool gives up on the whole search
// when a window goes away while it walks the tree (BadWindow), and menus, prompts and the tests'
// own clients come and go meanwhile, so a walk that failed that way is taken again, never read as
// no match.
export function visibleWindows(...criteria) {
  for (let attempt = 1; ; attempt++) {
    const r = spawnSync("xdotool", ["search", "--onlyvisible", ...criteria.map(String)], { encoding: "utf8", timeout: 10000 });
    if (r.error) throw r.error;
    if (r.status === 0) return r.stdout.split("\n").filter(Boolean);
    if (r.status === 1 && !r.stderr.trim()) return []; // nothing matches
    if (!/X Error/.test(r.stderr) || attempt === 50) throw new Error(`xdotool search ${criteria.join(" ")}: ${r.stderr.trim()}`);
  }
}

// The agent's visible X window titled exactly `title`, or null.
export const windowOf = (pid, title) => visibleWindows("--all", "--pid", pid, "--name", `^${title}$`)[0] ?? null;

// Where the X server has the window and how large: { x, y, width, height, viewable }.
export function geometry(id) {
  const info = x("xwininfo", ["-id", id]);
  const field = (name) => Number(info.match(new RegExp(`${name}:\\s+(-?\\d+)`))[1]);
  return {
    x: field("Absolute upper-left X"),
    y: field("Absolute upper-left Y"),
    width: field("Width"),
    height: field("Height"),
    viewable: /Map State: IsViewable/.test(info),
  };
}
