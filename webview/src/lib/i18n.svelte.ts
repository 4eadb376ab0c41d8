import { DEFAULT_LOCALE, type Locale } from "@quillmarsh/i18n/config";

function createI18n() {
  let locale = $state<Locale>(DEFAULT_LOCALE);
  return {
    get locale() {
      return locale;
    },
    set(next: Locale) {
      locale = next;
    },
  };
}

export const i18n = createI18n();
