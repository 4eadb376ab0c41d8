import { isLocale, type Locale } from "../config";
import en from "./en.json";
import ptBR from "./pt-BR.json";

/** The English master: every section and key that a page may look up. */
export type Dictionary = typeof en;

/** A translation: the master's shape with every key optional at every depth. */
export type DeepPartial<T> = { [K in keyof T]?: T[K] extends Record<string, unknown> ? DeepPartial<T[K]> : T[K] };

type Plain = Record<string, unknown>;
const isRecord = (v: unknown): v is Plain => typeof v === "object" && v !== null && !Array.isArray(v);

/**
 * A copy of base with override laid over it: records merge key by key, anything else (texts,
 * lists, an explicit null) replaces; undefined keys of the override are skipped.
 */
export function deepMerge<T>(base: T, override?: DeepPartial<T> | null): T;
export function deepMerge(base: unknown, override?: unknown): unknown {
  if (override === undefined) return base;
  if (!isRecord(base) || typeof override !== "object") return override ?? base;
  if (override === null) return base;
  const out: Plain = { ...base };
  for (const [key, value] of Object.entries(override)) {
    if (value === undefined) continue;
    const current = out[key];
    out[key] = isRecord(current) && isRecord(value) ? deepMerge(current, value) : value;
  }
  return out;
}

const portuguese: DeepPartial<Dictionary> = ptBR;

/** Complete dictionaries: a translation falls back to English for any key it lacks. */
export const DICTIONARIES: Readonly<Record<Locale, Dictionary>> = Object.freeze({
  en,
  "pt-BR": deepMerge(en, portuguese),
});

export function dictionaryFor(locale: string | null | undefined): Dictionary {
  return isLocale(locale) ? DICTIONARIES[locale] : DICTIONARIES.en;
}
