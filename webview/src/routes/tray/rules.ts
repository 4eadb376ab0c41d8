// Small rules of the tray panel that need no page.
import type { Platform } from "../../lib/rules/platform";

const DEVICE_OS: Record<Platform, string> = { macos: "macOS", windows: "Windows", linux: "Desktop" };

/** How the service lists this device: by the operating system the web view reports. */
export function deviceLabel(platform: Platform): string {
  return `${DEVICE_OS[platform]} agent`;
}

/** The dashboard of the member's team, or the web app's start without a team. */
export function dashboardPath(team: { slug?: string | null } | null | undefined): string {
  return team?.slug ? `/t/${encodeURIComponent(team.slug)}/dashboard` : "/";
}

/** The window's new height for a frame height, or undefined when no call is needed. */
export function nextHeight(frameHeight: number, last: number): number | undefined {
  const h = Math.ceil(frameHeight);
  return h <= 0 || h === last ? undefined : h;
}

/** What keeps the native side from reading the stored sign-in: a locked keyring, or none at all. */
export type StoreProblem = "locked" | "missing";

const STORE_PROBLEMS: ReadonlyArray<[string, StoreProblem]> = [
  ["credential_store_locked", "locked"],
  ["credential_store_unavailable", "missing"],
];

/** The store problem a failure text names, if any. */
export function storeProblemOf(text: string | undefined): StoreProblem | undefined {
  return text === undefined ? undefined : STORE_PROBLEMS.find(([code]) => text.includes(code))?.[1];
}
