export type FormatValues = Record<string, string | number | null | undefined>;

/** Fills "{name}" placeholders; a placeholder without a value stays as it is. */
export function format(template: string, values?: FormatValues): string {
  if (!values) return template;
  return template.replace(/\{(\w+)\}/g, (whole, name: string) => {
    const value = Object.hasOwn(values, name) ? values[name] : undefined;
    return value === undefined || value === null ? whole : String(value);
  });
}
