export const LOCALES = ["en", "pt-BR"] as const;
export type Locale = (typeof LOCALES)[number];

export const DEFAULT_LOCALE: Locale = "en";

/** The web application's locale cookie; the desktop pages use the same name as their storage key. */
export const LOCALE_COOKIE = "NEXT_LOCALE";

export const LOCALE_LABELS: Record<Locale, string> = {
  en: "English",
  "pt-BR": "Português (Brasil)",
};

export const LOCALE_FLAGS: Record<Locale, string> = {
  en: "\u{1F1FA}\u{1F1F8}",
  "pt-BR": "\u{1F1E7}\u{1F1F7}",
};

/** The document's language attribute for each locale. */
export const HTML_LANG: Record<Locale, string> = { en: "en", "pt-BR": "pt-BR" };

export function isLocale(value?: string | null): value is Locale {
  return typeof value === "string" && value !== "" && (LOCALES as readonly string[]).includes(value);
}

/** The quality of an Accept-Language entry: its "q=" number, 1 when it has none that reads. */
function quality(params: string[]): number {
  const q = params.map((p) => p.trim()).find((p) => p.startsWith("q="));
  if (q === undefined) return 1;
  const number = Number.parseFloat(q.slice(2));
  return Number.isNaN(number) ? 1 : number;
}

const base = (tag: string) => tag.split("-")[0];

/** The supported locale that best fits an Accept-Language header (or a joined language list). */
export function matchAcceptLanguage(header?: string | null): Locale | null {
  if (!header) return null;
  const entries = header
    .split(",")
    .map((part) => {
      const [tag = "", ...params] = part.trim().split(";");
      return { tag: tag.trim().toLowerCase(), q: quality(params) };
    })
    .filter((e) => e.tag !== "" && e.q > 0);
  // Array sort is stable, so entries of equal quality keep their order.
  entries.sort((a, b) => b.q - a.q);
  for (const { tag } of entries) {
    const exact = LOCALES.find((l) => l.toLowerCase() === tag);
    if (exact) return exact;
    const byBase = LOCALES.find((l) => base(l.toLowerCase()) === base(tag));
    if (byBase) return byBase;
  }
  return null;
}
