// The recorder window's address keys, read once when the window opens.

export interface WaveformQuery {
  meetingId: number | null;
  localAppendId: string | null;
  forceNew: boolean;
  auto: boolean;
  pillHidden: boolean;
}

type QueryValue = string | null | undefined | (string | null)[];

// A key given twice counts with its first value.
function first(value: QueryValue): string | null {
  if (Array.isArray(value)) return value[0] ?? null;
  return value ?? null;
}

export function parseWaveformQuery(query: Record<string, QueryValue>): WaveformQuery {
  const meetingId = first(query.meetingId);
  const localAppendId = first(query.localAppendId);
  return {
    meetingId: meetingId !== null && /^\d+$/.test(meetingId) ? Number(meetingId) : null,
    localAppendId: localAppendId ? localAppendId : null,
    forceNew: first(query.forceNew) === '1',
    auto: first(query.auto) === '1',
    pillHidden: first(query.pillHidden) === '1',
  };
}
