// Small rules of the tray panel that need no page.

/** How the service lists this device: by the operating system the web view reports. */
export function deviceLabel(userAgent: string): string {
  const os = userAgent.includes("Mac") ? "macOS" : userAgent.includes("Windows") ? "Windows" : "Desktop";
  return `${os} agent`;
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
