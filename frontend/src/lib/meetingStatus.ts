// Reading the service's status words and times: every value is accepted; one that is not text
// (or not a readable time) never matches.
function normalizedStatus(value: unknown): string | null {
  return typeof value === 'string' ? value.trim().toLowerCase() : null;
}

export function isCanceledStatus(value: unknown): boolean {
  const status = normalizedStatus(value);
  return status === 'cancelled' || status === 'canceled';
}

export function hasStatus(value: unknown, word: string): boolean {
  return normalizedStatus(value) === word;
}

export const isJoinedStatus = (value: unknown) => hasStatus(value, 'joined');

export const isDoneStatus = (value: unknown) => hasStatus(value, 'done');

/** Milliseconds since 1970, or null for nothing or an unreadable time. */
export function parseTime(value: unknown): number | null {
  if (typeof value !== 'string' && !(value instanceof Date)) return null;
  const ms = value instanceof Date ? value.getTime() : Date.parse(value);
  return Number.isNaN(ms) ? null : ms;
}

export type AssistantJoinState = 'joined' | 'will-join' | null;

/** The tag of a meeting the assistant is scheduled to join, or null when none applies (any more). */
export function assistantJoinState(
  meeting: { autoJoinScheduled?: unknown; status?: unknown; startAt?: unknown; endAt?: unknown },
  now: number | Date = Date.now(),
): AssistantJoinState {
  const at = typeof now === 'number' ? now : now.getTime();
  if (meeting.autoJoinScheduled !== true || isCanceledStatus(meeting.status) || isDoneStatus(meeting.status)) return null;
  const end = parseTime(meeting.endAt);
  if (end !== null && end <= at) return null;
  const start = parseTime(meeting.startAt);
  if (start !== null && start <= at && isJoinedStatus(meeting.status)) return 'joined';
  return 'will-join';
}
