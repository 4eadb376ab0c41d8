// The X server's side of the agent's windows: geometry from xwininfo, pointer and keys from
// xdotool, so what the tests check is what the window manager did with real input.
import { execFileSync } from "node:child_process";

export const x = (cmd, args) =>
  execFileSync(cmd, args, { encoding: "utf8", timeout: 10000, stdio: ["ignore", "pipe", "ignore"] }).trim();
export const xdo = (...args) => x("xdotool", args.map(String));

// The agent's visible X window titled exactly `title`, or null.
export function windowOf(pid, title) {
  try {
    return xdo("search", "--all", "--onlyvisible", "--pid", pid, "--name", `^${title}$`).split("\n")[0] || null;
  } catch {
    return null; // xdotool exits 1 when nothing matches
  }
}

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
