// The library's decisions about recordings: what the record button starts, which entries the
// list shows while a recording runs, and the sub line of a list row.
import { clockText, durationMinutes, isMeetingInProgress, type DatedItem } from '@/lib/libraryDates';
import { isoFromLocalRecordingId } from '@/lib/localRecordingId';
import { defaultRecordingTitle, type LocalMeetingItem, type MeetingListItem } from '@/lib/useBackend';

/** The id as a number when it is ASCII digits only and a safe integer; else null. */
export function numericId(id: string | undefined | null): number | null {
  if (typeof id !== 'string' || !/^[0-9]+$/.test(id)) return null;
  const value = Number(id);
  return Number.isSafeInteger(value) ? value : null;
}

export type RecordStart = { kind: 'morva-picker'; defaultMeetingId: number | null } | { kind: 'local-continue' } | { kind: 'local-new' };

export function decideRecordStart(input: {
  usesPicker: boolean;
  detailOpen: boolean;
  shownMeeting: { numericId: number | null } | null;
}): RecordStart {
  if (input.usesPicker) {
    return { kind: 'morva-picker', defaultMeetingId: input.detailOpen ? (input.shownMeeting?.numericId ?? null) : null };
  }
  return input.detailOpen ? { kind: 'local-continue' } : { kind: 'local-new' };
}

/**
 * Pinned meetings not in the list (insertion order), then the list. A running local recording
 * that is in neither comes first as a placeholder titled by its start time; a cloud meeting id
 * never converts to a time and adds none.
 */
export function displayedMeetings(meetings: MeetingListItem[], pinned: Map<string, MeetingListItem>, recordingId: string | null): MeetingListItem[] {
  // Without pins the list is shown as it came (no copy of thousands of entries at each load).
  let shown = meetings;
  if (pinned.size > 0) {
    const listed = new Set(meetings.map((m) => m.id));
    shown = [...[...pinned.values()].filter((m) => !listed.has(m.id)), ...meetings];
  }
  if (recordingId === null || shown.some((m) => m.id === recordingId)) return shown;
  const start = isoFromLocalRecordingId(recordingId);
  if (start === null) return shown;
  // No duration: the row shows the start alone while the recording runs.
  const placeholder: LocalMeetingItem = {
    kind: 'local',
    id: recordingId,
    title: defaultRecordingTitle(start),
    timestamp: start,
    status: 'recording',
    files: { hasAudio: false, hasNote: false, hasTranscript: false },
  };
  return [placeholder, ...shown];
}

/** The row's second line: "start – end" for the running next meeting, else "start • Nmin". */
export function rowSubLine(item: DatedItem, now: Date | number, isNextUpcoming: boolean): string {
  if (isNextUpcoming && item.endTimestamp && isMeetingInProgress(item, now)) {
    return `${clockText(item.timestamp)} – ${clockText(item.endTimestamp)}`;
  }
  const minutes = durationMinutes(item.durationSeconds);
  return minutes === null ? clockText(item.timestamp) : `${clockText(item.timestamp)} • ${minutes}min`;
}
