import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { recordingKeyOf, stripBarPercent, useRecorderStrip } from '@/lib/useRecorderStrip';

beforeEach(() => void vi.useFakeTimers());
afterEach(() => void vi.useRealTimers());

function strip() {
  const reports: string[] = [];
  const s = useRecorderStrip({
    recordingChange: (key) => reports.push(`change ${key}`),
    recordingActive: (active) => reports.push(`active ${active}`),
    recordingPhase: (phase) => reports.push(`phase ${phase}`),
  });
  return { s, reports };
}

const state = (phase: string, extra = {}) => ({
  bars: [0.1],
  durationSeconds: 3,
  isPaused: false,
  meetingId: null,
  localRecordingId: 'L1',
  phase,
  ...extra,
});

describe('the recorder strip', () => {
  it('reports each state, then drops it after 4 s without one', () => {
    const { s, reports } = strip();
    s.receive(state('recording'));
    vi.advanceTimersByTime(3999);
    s.receive(state('recording'));
    vi.advanceTimersByTime(3999);
    expect(s.held.value).not.toBeNull();
    vi.advanceTimersByTime(1);
    expect(s.held.value).toBeNull();
    expect(reports).toEqual([
      'change L1',
      'active true',
      'phase recording',
      'change L1',
      'active true',
      'phase recording',
      'change null',
      'active false',
      'phase null',
    ]);
  });

  it('reports "closed" first and then nothing held', () => {
    const { s, reports } = strip();
    s.receive(state('uploading', { meetingId: 42 }));
    s.receive(state('closed'));
    vi.advanceTimersByTime(10_000);
    expect(reports).toEqual(['change 42', 'active false', 'phase uploading', 'phase closed', 'change null', 'active false', 'phase null']);
  });

  it.each([[null], ['text'], [[1, 2]], [{ bars: [] }]])('ignores the payload %j', (payload) => {
    const { s, reports } = strip();
    s.receive(payload);
    expect(reports).toEqual([]);
  });

  it.each([
    [{ meetingId: 7, localRecordingId: 'L' }, '7'],
    [{ meetingId: null, localRecordingId: 'L' }, 'L'],
    [{ meetingId: null, localRecordingId: '' }, null],
  ])('recording key of %j', (value, key) => expect(recordingKeyOf(value as never)).toBe(key));

  it.each([
    [0, 12],
    [0.01, 15],
    [1, 100],
    [-1, 12],
    [Number.NaN, 12],
  ])('bar of %s is %s%', (value, percent) => expect(stripBarPercent(value)).toBeCloseTo(percent));
});
