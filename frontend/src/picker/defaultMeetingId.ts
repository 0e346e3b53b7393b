// The picker's `defaultMeetingId`, read from the query inside the address's hash part. Only a
// positive decimal integer without leading zeros that a JavaScript number holds exactly counts.

export function parseDefaultMeetingId(hash: string): number | null {
  const at = hash.indexOf('?');
  if (at < 0) return null;
  const value = new URLSearchParams(hash.slice(at + 1)).get('defaultMeetingId');
  if (value === null || !/^[1-9]\d*$/.test(value)) return null;
  const id = Number(value);
  return Number.isSafeInteger(id) ? id : null;
}

/** The local calendar day around `now`, from 00:00:00.000 to 23:59:59.999, as UTC texts. */
export function localDayBounds(now: Date): { start: string; end: string } {
  const start = new Date(now.getFullYear(), now.getMonth(), now.getDate(), 0, 0, 0, 0);
  const end = new Date(now.getFullYear(), now.getMonth(), now.getDate(), 23, 59, 59, 999);
  return { start: start.toISOString(), end: end.toISOString() };
}
