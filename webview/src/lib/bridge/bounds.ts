// Bounds on the texts that the service and the team channel send: a page keeps and draws none
// longer, however much arrives. Texts a member reads are cut; an address that a cut would turn
// into another one is dropped; an id that is too long makes its whole record unusable.

import { AWAY_REASON_MAX } from "../rules/presence";

/** Longer than any screen shows on one line, and above the trackers' own limits. */
export const TITLE_MAX = 300;
export const NAME_MAX = 120;
export const EMAIL_MAX = 254;
export const KEY_MAX = 64;
/** Roles, providers, statuses, slugs, locales and the like. */
export const LABEL_MAX = 64;
export const ID_MAX = 128;
export const URL_MAX = 2048;
export const INSTANT_MAX = 40;
/** Each field of a stand-up. */
export const STANDUP_MAX = 10_000;
/** Any text field not named below. */
export const OTHER_MAX = 1_000;

type Rule = readonly [how: "cut" | "drop" | "refuse", max: number];

const cut = (max: number): Rule => ["cut", max];
const drop = (max: number): Rule => ["drop", max];
const refuse: Rule = ["refuse", ID_MAX];

/** The rule of each text field, by its key, in every record the pages read. */
const RULES: Readonly<Record<string, Rule>> = {
  title: cut(TITLE_MAX),
  reason: cut(TITLE_MAX),
  display_name: cut(NAME_MAX),
  name: cut(NAME_MAX),
  email: cut(EMAIL_MAX),
  external_key: cut(KEY_MAX),
  away_reason: cut(AWAY_REASON_MAX),
  role: cut(LABEL_MAX),
  provider: cut(LABEL_MAX),
  source: cut(LABEL_MAX),
  status: cut(LABEL_MAX),
  manual_status: cut(LABEL_MAX),
  locale: cut(LABEL_MAX),
  slug: drop(LABEL_MAX),
  url: drop(URL_MAX),
  selected_at: drop(INSTANT_MAX),
  paused_at: drop(INSTANT_MAX),
  away_since: drop(INSTANT_MAX),
  last_seen_at: drop(INSTANT_MAX),
  idle_since: drop(INSTANT_MAX),
  day: drop(INSTANT_MAX),
  yesterday: cut(STANDUP_MAX),
  today: cut(STANDUP_MAX),
  blockers: cut(STANDUP_MAX),
  suggestion: cut(STANDUP_MAX),
  id: refuse,
  user_id: refuse,
  external_id: refuse,
  integration_id: refuse,
};

const OTHER: Rule = cut(OTHER_MAX);

const ruleOf = (key: string): Rule => (Object.hasOwn(RULES, key) ? (RULES[key] ?? OTHER) : OTHER);

/**
 * The first max UTF-16 code units of a text, the last of them an ellipsis when it was longer;
 * never half a surrogate pair. The result is a copy: a slice of a large text would keep the whole
 * text alive.
 */
export function cutText(text: string, max: number): string {
  if (text.length <= max) return text;
  let end = Math.max(0, max - 1);
  const last = text.charCodeAt(end - 1);
  if (last >= 0xd800 && last <= 0xdbff) end -= 1;
  return JSON.parse(JSON.stringify(`${text.slice(0, end)}\u2026`)) as string;
}

const REFUSED = Symbol("refused");

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

/** A text of the field key within its bound: itself, cut, null, or REFUSED for its record. */
function boundText(key: string, text: string): string | null | typeof REFUSED {
  const [how, max] = ruleOf(key);
  if (text.length <= max) return text;
  if (how === "cut") return cutText(text, max);
  return how === "drop" ? null : REFUSED;
}

// Copies only what a bound changes: a large answer within its bounds, as nearly every one is,
// comes back as it is, and a record that changed comes back a new record.
function boundValue(key: string, v: unknown): unknown {
  if (typeof v === "string") return boundText(key, v);
  if (Array.isArray(v)) {
    let out: unknown[] | undefined;
    for (let i = 0; i < v.length; i++) {
      const item: unknown = v[i];
      const b = boundValue(key, item);
      if (out === undefined && b !== item) out = v.slice(0, i);
      if (out !== undefined && b !== REFUSED) out.push(b);
    }
    return out ?? v;
  }
  if (!isRecord(v)) return v;
  const keys = Object.keys(v);
  let entries: [string, unknown][] | undefined;
  for (let i = 0; i < keys.length; i++) {
    const k = keys[i] as string;
    const item = v[k];
    let b = boundValue(k, item);
    // A record without its id is no record; one it holds is only left out.
    if (b === REFUSED) {
      if (typeof item === "string") return REFUSED;
      b = null;
    }
    if (entries === undefined && b !== item) entries = keys.slice(0, i).map((j) => [j, v[j]]);
    entries?.push([k, b]);
  }
  // Keys such as "__proto__" stay plain keys.
  return entries ? Object.fromEntries(entries) : v;
}

/**
 * An answer of the service (a record, a list, or anything the reader gave) with every text field
 * within its bound: records in a list whose id is too long are left out, such a record elsewhere
 * becomes null. What was within its bounds is returned as it is, not copied.
 */
export function bounded<T>(value: T): T | null {
  const b = boundValue("", value);
  return b === REFUSED ? null : (b as T);
}

/** A text field of a channel message within its bound; undefined when the message must go. */
export function boundField(key: string, text: string | null): string | null | undefined {
  if (text === null) return null;
  const b = boundText(key, text);
  return b === REFUSED ? undefined : b;
}
