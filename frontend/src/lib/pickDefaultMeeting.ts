// Which scheduled meeting a recording most likely belongs to: the one going on now, else the next.

/** A meeting is "current" from this long before its start ... */
const currentLeadMs = 5 * 60 * 1000;
/** ... until this long after it (the service's meetings carry no reliable end for this purpose). */
const currentTrailMs = 60 * 60 * 1000;

export interface MeetingWithStart {
  start_at?: unknown;
}

export type FeaturedKind = 'current' | 'next' | 'none';

export interface FeaturedPick<T> {
  featured: T | null;
  kind: FeaturedKind;
}

function startOf(meeting: MeetingWithStart): number | null {
  if (typeof meeting?.start_at !== 'string') return null;
  const ms = Date.parse(meeting.start_at);
  return Number.isNaN(ms) ? null : ms;
}

/**
 * Among the current meetings the latest start wins (on a tie the later list entry); without one,
 * the earliest future start (on a tie the earlier entry). Meetings without a readable start are
 * skipped; one that began more than an hour ago is neither current nor next.
 */
export function pickDefaultMeeting<T extends MeetingWithStart>(meetings: readonly T[], now: number | Date = Date.now()): FeaturedPick<T> {
  const at = typeof now === 'number' ? now : now.getTime();
  let current: { meeting: T; start: number } | null = null;
  let next: { meeting: T; start: number } | null = null;
  for (const meeting of meetings) {
    const start = startOf(meeting);
    if (start === null) continue;
    if (start - currentLeadMs <= at && at <= start + currentTrailMs) {
      if (current === null || start >= current.start) current = { meeting, start };
    } else if (start > at) {
      if (next === null || start < next.start) next = { meeting, start };
    }
  }
  if (current) return { featured: current.meeting, kind: 'current' };
  if (next) return { featured: next.meeting, kind: 'next' };
  return { featured: null, kind: 'none' };
}
