// Rules of the compact widget that need no page: the window height it asks for, the two ways of
// setting it, the edge-resize arithmetic and the team summary in the bar.
import type { TeammateSnapshot } from "../../lib/bridge/ipc.generated";

/** The smallest width and height in logical pixels, the collapsed height too. */
export const MIN_W = 320;
export const MIN_H = 42;

export type ResizeDir = "East" | "West" | "North" | "South" | "NorthEast" | "NorthWest" | "SouthEast" | "SouthWest";

export interface Box {
  width: number;
  height: number;
}

/** Height in logical pixels: the collapsed pill, or the pill's content when something is open. */
export function targetHeight(expanded: boolean, contentHeight: number | undefined): number {
  if (!expanded || contentHeight === undefined) return MIN_H;
  return Math.max(MIN_H, Math.ceil(contentHeight));
}

/**
 * Windows works in physical pixels: a round trip through logical ones gains a pixel at 125 % and
 * 150 %, and since the pill is as wide as the window, every such change would start another
 * resize. Null when the window already has the size.
 */
export function physicalResize(target: number, scale: number, inner: Box): Box | null {
  const width = Math.max(Math.round(MIN_W * scale), inner.width);
  const height = Math.round(target * scale);
  return width === inner.width && height === inner.height ? null : { width, height };
}

/** Elsewhere the size is set in logical pixels, the width read back from the outer size. */
export function logicalResize(target: number, scale: number, outer: Box): Box {
  return { width: Math.max(MIN_W, Math.round(outer.width / scale)), height: target };
}

export interface Frame extends Box {
  x: number;
  y: number;
}

/**
 * The window after the pointer moved (dx, dy) from the press on an edge, from the frame at the
 * press, in logical pixels. A west or north edge moves the window too, and stops at the minimum
 * with the opposite edge where it was.
 */
export function edgeResize(dir: ResizeDir, start: Frame, dx: number, dy: number): Frame & { moves: boolean } {
  let { width, height, x, y } = start;
  if (dir.includes("East")) width = start.width + dx;
  if (dir.includes("West")) {
    width = start.width - dx;
    x = start.x + dx;
  }
  if (dir.includes("South")) height = start.height + dy;
  if (dir.includes("North")) {
    height = start.height - dy;
    y = start.y + dy;
  }
  if (width < MIN_W) {
    if (dir.includes("West")) x = start.x + (start.width - MIN_W);
    width = MIN_W;
  }
  if (height < MIN_H) {
    if (dir.includes("North")) y = start.y + (start.height - MIN_H);
    height = MIN_H;
  }
  return {
    width: Math.round(width),
    height: Math.round(height),
    x: Math.round(x),
    y: Math.round(y),
    moves: dir.includes("West") || dir.includes("North"),
  };
}

export interface TeamSummary<T extends TeammateSnapshot = TeammateSnapshot> {
  /** Status of each dot in the bar: the first teammates in snapshot order, offline ones too. */
  dots: string[];
  /** Teammates not offline, by status rank. */
  active: T[];
  total: number;
}

/** The team button's dots and counts and the team panel's rows (the teammates not offline, by status). */
export function teamSummary<T extends TeammateSnapshot>(teammates: readonly T[], active: T[], dotCount = 4): TeamSummary<T> {
  return {
    dots: teammates.slice(0, dotCount).map((t) => t.status),
    active,
    total: teammates.length,
  };
}
