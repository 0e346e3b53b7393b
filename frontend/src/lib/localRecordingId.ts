// The id of a local recording is its start time in UTC with the separators a file name allows:
// 2024-05-01T10:30:00.123Z is the recording 2024-05-01T10-30-00Z. The back end derives the same id
// from the same start time; the page mirrors it for a start it could not ask the back end about
// and to show when a running recording began.

const zoneSuffix = /(?:Z|[+-]\d{2}:\d{2})$/;
const idPattern = /^(\d{4}-\d{2}-\d{2}T)(\d{2})-(\d{2})-(\d{2})Z$/;

/**
 * The id for a start time: the zone suffix dropped (not converted: the page's start times are UTC),
 * the fraction cut, ":" written as "-", and "Z" appended.
 */
export function localRecordingIdFromIso(iso: string): string {
  const withoutZone = iso.replace(zoneSuffix, '');
  const dot = withoutZone.indexOf('.');
  const whole = dot >= 0 ? withoutZone.slice(0, dot) : withoutZone;
  return whole.replaceAll(':', '-') + 'Z';
}

/** The start time (UTC, whole seconds) of an id of the exact form above; null for anything else. */
export function isoFromLocalRecordingId(id: string): string | null {
  const match = idPattern.exec(id);
  if (!match) return null;
  const [, date, hour, minute, second] = match;
  return `${date}${hour}:${minute}:${second}Z`;
}
