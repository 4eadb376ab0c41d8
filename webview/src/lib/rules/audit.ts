/** A row of the local audit log; its created_at is UTC as SQLite's datetime() writes it. */
export type { AuditRow } from "../bridge/ipc.generated";

/** The recording time in the computer's time zone, in the locale's date-and-time format. */
export function auditTime(createdAt: string, locale: string): string {
  // The ISO form with "T" parses in every engine; the blank-separated one does not in all of them.
  return new Date(`${createdAt.replace(" ", "T")}Z`).toLocaleString(locale);
}

export const exportFileName = (now: number) => `quillmarsh-audit-${now}.json`;
