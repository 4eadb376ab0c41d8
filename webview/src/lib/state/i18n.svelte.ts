import {
  DEFAULT_LOCALE,
  LOCALE_COOKIE,
  isLocale,
  matchAcceptLanguage,
  type Locale,
} from "@quillmarsh/i18n/config";
import { dictionaryFor, type Dictionary } from "@quillmarsh/i18n/dictionaries";
import { invoke } from "../bridge/shell";

/** Where the page remembers the member's locale between loads. */
export const STORAGE_KEY = LOCALE_COOKIE;

/** The locale a page starts with: the remembered one, else the system's languages, else English. */
export function detectLocale(): Locale {
  try {
    const stored = localStorage.getItem(STORAGE_KEY);
    if (isLocale(stored)) return stored;
  } catch {
    // Storage can be unavailable; the system's languages decide then.
  }
  const languages = navigator.languages?.length ? navigator.languages : [navigator.language];
  return matchAcceptLanguage(languages.filter(Boolean).join(",")) ?? DEFAULT_LOCALE;
}

export function writeLocal(locale: Locale): void {
  try {
    localStorage.setItem(STORAGE_KEY, locale);
  } catch {
    // Not remembered this time; the page has switched all the same.
  }
}

// The page has switched already; the native menu and the profile follow when they can.
const tell = (cmd: "set_locale" | "set_tray_locale", locale: Locale) => void invoke(cmd, { locale }).catch(() => {});

export interface I18n {
  readonly locale: Locale;
  readonly dict: Dictionary;
  /** A choice of the member: remembered, and passed to the tray menu and the profile. */
  set(locale: Locale): void;
  /** The profile's locale learned from the service: adopted without writing it back. */
  sync(locale: Locale): void;
}

export function createI18n(initial: Locale = detectLocale()): I18n {
  let state = $state.raw({ locale: initial, dict: dictionaryFor(initial) });

  function adopt(locale: Locale) {
    state = { locale, dict: dictionaryFor(locale) };
    writeLocal(locale);
    tell("set_tray_locale", locale);
  }

  return {
    get locale() {
      return state.locale;
    },
    get dict() {
      return state.dict;
    },
    set(locale) {
      adopt(locale);
      tell("set_locale", locale);
    },
    sync(locale) {
      if (locale === state.locale) return;
      adopt(locale);
    },
  };
}

export const i18n = createI18n();
