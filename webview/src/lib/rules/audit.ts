/** A row of the local audit log as the native side lists it. */
export interface AuditRow {
  event_type: string;
  /** UTC, as SQLite's datetime() writes it: "YYYY-MM-DD HH:MM:SS", no zone designator. */
  created_at: string;
}

/** The recording time in the computer's time zone, in the locale's date-and-time format. */
export function auditTime(createdAt: string, locale: string): string {
  // The ISO form with "T" parses in every engine; the blank-separated one does not in all of them.
  return new Date(`${createdAt.replace(" ", "T")}Z`).toLocaleString(locale);
}

export const exportFileName = (now: number) => `quillmarsh-audit-${now}.json`;
