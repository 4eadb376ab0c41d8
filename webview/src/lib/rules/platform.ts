// The platform the web view runs on, the one thing the pages read from the user agent, and the
// browser habits a page of the agent does without.
export type Platform = "macos" | "windows" | "linux";

export function platformOf(userAgent: string): Platform {
  if (/Macintosh|Mac OS X/.test(userAgent)) return "macos";
  if (userAgent.includes("Windows")) return "windows";
  return "linux";
}

/** The platform of this page's web view. */
export const currentPlatform = (): Platform => platformOf(navigator.userAgent);

const editable = (target: EventTarget | null) =>
  target instanceof Element && (target.tagName === "INPUT" || target.tagName === "TEXTAREA");

const ZOOM_KEYS = new Set(["=", "+", "-", "0"]);

/** Keeps the web view from behaving like a browser: its own menu, drag-out, zooming. */
export function suppressBrowserHabits(win: Window): void {
  win.addEventListener("contextmenu", (e) => {
    if (!editable(e.target)) e.preventDefault();
  });
  win.addEventListener("dragstart", (e) => {
    if (!editable(e.target)) e.preventDefault();
  });
  win.addEventListener(
    "wheel",
    (e) => {
      if (e.ctrlKey || e.metaKey) e.preventDefault();
    },
    { passive: false },
  );
  win.addEventListener("keydown", (e) => {
    if ((e.ctrlKey || e.metaKey) && ZOOM_KEYS.has(e.key)) e.preventDefault();
  });
}
