// Display helpers shared by both views. Texts from the dictionaries are passed in, so these stay
// plain functions.

/** Whole minutes in max(0, n − instant); undefined without a parsable instant. */
export function elapsedMinutes(iso: string | null | undefined, n: number): number | undefined {
  if (!iso) return undefined;
  const at = Date.parse(iso);
  if (!Number.isFinite(at)) return undefined;
  return Math.floor(Math.max(0, n - at) / 60_000);
}

/** Time since an instant: "just now" (the given text), "12m", "3h 5m", "2d"; empty without one. */
export function fmtElapsed(iso: string | null | undefined, n: number, justNow: string): string {
  return fmtMinutes(elapsedMinutes(iso, n), justNow);
}

/** fmtElapsed of an elapsed time already in whole minutes. */
export function fmtMinutes(m: number | undefined, justNow: string): string {
  if (m === undefined) return "";
  if (m < 1) return justNow;
  if (m < 60) return `${m}m`;
  const h = Math.floor(m / 60);
  if (h < 24) return `${h}h ${m % 60}m`;
  return `${Math.floor(h / 24)}d`;
}

/** A duration in seconds: "<1m", "12m", "3h 5m", "1d 1h". */
export function fmtDuration(seconds: number): string {
  const m = Math.floor(Math.max(0, seconds) / 60);
  if (m < 1) return "<1m";
  if (m < 60) return `${m}m`;
  const h = Math.floor(m / 60);
  if (h < 24) return `${h}h ${m % 60}m`;
  return `${Math.floor(h / 24)}d ${h % 24}h`;
}

/** Avatar letters: two of a single word, first and last word's first of several, "?" for none. */
export function initials(name: string | null | undefined): string {
  const words = (name ?? "").trim().split(/\s+/).filter((w) => w.length > 0);
  const first = words[0];
  const last = words[words.length - 1];
  if (first === undefined || last === undefined) return "?";
  return (words.length === 1 ? first.slice(0, 2) : first.slice(0, 1) + last.slice(0, 1)).toUpperCase();
}

/** The active share in whole percent, halves up; 0 when nothing was counted. */
export function activeShare(active: number, idle: number): number {
  const total = active + idle;
  return total > 0 ? Math.round((active * 100) / total) : 0;
}

/** A display name up to its first space. */
export const firstName = (name: string): string => name.split(" ")[0] ?? "";

/**
 * Keys for a keyed list whose ids may repeat (a service snapshot can list a row twice): each row's
 * key is the how-manieth time its id came, a colon and the id, so every row renders and no two
 * keys meet whatever the ids hold.
 */
export function occurrenceKeys(ids: readonly string[]): string[] {
  const seen = new Map<string, number>();
  return ids.map((id) => {
    const n = (seen.get(id) ?? 0) + 1;
    seen.set(id, n);
    return `${n}:${id}`;
  });
}
