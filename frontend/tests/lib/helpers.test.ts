import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createInterval } from '@/lib/interval';
import { isoFromLocalRecordingId, localRecordingIdFromIso } from '@/lib/localRecordingId';
import { parseMeetingPromptParams, parseSilencePromptParams } from '@/lib/meetingPromptParams';
import { pickDefaultMeeting } from '@/lib/pickDefaultMeeting';

describe('local recording id', () => {
  it.each([
    ['2024-05-01T10:30:00.123Z', '2024-05-01T10-30-00Z'],
    ['2024-05-01T10:30:00Z', '2024-05-01T10-30-00Z'],
    // The zone is dropped, not converted: the page only ever passes UTC times.
    ['2024-05-01T10:30:00+02:00', '2024-05-01T10-30-00Z'],
    ['2024-05-01T10:30:00.5-07:30', '2024-05-01T10-30-00Z'],
    ['2024-05-01T10:30:00', '2024-05-01T10-30-00Z'],
  ])('%s has the id %s', (iso, id) => {
    expect(localRecordingIdFromIso(iso)).toBe(id);
  });

  it.each([
    ['2024-05-01T10-30-00Z', '2024-05-01T10:30:00Z'],
    ['2024-05-01T10:30:00Z', null],
    ['2024-05-01T10-30-00', null],
    ['2024-5-01T10-30-00Z', null],
    ['2024-05-01T10-30-00Zx', null],
    ['x2024-05-01T10-30-00Z', null],
    ['', null],
  ])('the id %s gives back %s', (id, iso) => {
    expect(isoFromLocalRecordingId(id)).toBe(iso);
  });

  it('round-trips a start time without fraction', () => {
    expect(isoFromLocalRecordingId(localRecordingIdFromIso('2030-12-31T23:59:59.999Z'))).toBe('2030-12-31T23:59:59Z');
  });
});

describe('pickDefaultMeeting', () => {
  const at = (time: string) => `2024-05-01T${time}:00Z`;
  const now = Date.parse(at('10:00'));
  const m = (id: string, time: string | null | number) => ({ id, start_at: time === null || typeof time === 'number' ? time : at(time) });

  it.each([
    ['two current: the later start wins', [m('a', '09:30'), m('b', '09:50')], 'b', 'current'],
    ['inside the 5-minute lead counts as current', [m('a', '10:04')], 'a', 'current'],
    ['exactly 5 minutes ahead is current', [m('a', '10:05')], 'a', 'current'],
    ['just past the lead is next', [m('a', '10:06')], 'a', 'next'],
    ['exactly 60 minutes ago is current', [m('a', '09:00')], 'a', 'current'],
    ['more than 60 minutes ago is neither', [m('a', '08:59')], null, 'none'],
    ['current beats an earlier-listed next', [m('n', '11:00'), m('c', '09:45')], 'c', 'current'],
    ['the earliest next wins', [m('late', '12:00'), m('soon', '10:30')], 'soon', 'next'],
    ['equal current starts: the later entry wins', [m('first', '09:40'), m('second', '09:40')], 'second', 'current'],
    ['equal next starts: the earlier entry wins', [m('first', '11:00'), m('second', '11:00')], 'first', 'next'],
    ['unreadable starts are skipped', [m('bad', null), { id: 'x', start_at: 'soon' }, m('num', 5), m('ok', '10:20')], 'ok', 'next'],
    ['an empty list', [], null, 'none'],
  ])('%s', (_, meetings, featured, kind) => {
    const pick = pickDefaultMeeting(meetings as { id: string; start_at: unknown }[], now);
    expect(pick.kind).toBe(kind);
    expect(pick.featured?.id ?? null).toBe(featured);
  });

  it('takes the time as a Date too', () => {
    expect(pickDefaultMeeting([m('a', '10:00')], new Date(now)).kind).toBe('current');
  });
});

describe('prompt query parsers', () => {
  it.each([
    ['', { mode: 'start', seconds: 10, title: 'Meeting started', subtitle: 'vorn can take notes for you.' }],
    ['?', { mode: 'start', seconds: 10, title: 'Meeting started', subtitle: 'vorn can take notes for you.' }],
    ['mode=switch&seconds=abc', { mode: 'switch', seconds: 30, title: 'Meeting started', subtitle: '' }],
    ['?seconds=30&mode=switch', { mode: 'switch', seconds: 30, title: 'Meeting started', subtitle: '' }],
    ['seconds=0', { mode: 'start', seconds: 10, title: 'Meeting started', subtitle: 'vorn can take notes for you.' }],
    ['seconds=-4&mode=SWITCH', { mode: 'start', seconds: 10, title: 'Meeting started', subtitle: 'vorn can take notes for you.' }],
    ['seconds=2.5', { mode: 'start', seconds: 2.5, title: 'Meeting started', subtitle: 'vorn can take notes for you.' }],
    ['seconds=Infinity', { mode: 'start', seconds: 10, title: 'Meeting started', subtitle: 'vorn can take notes for you.' }],
    ['seconds=', { mode: 'start', seconds: 10, title: 'Meeting started', subtitle: 'vorn can take notes for you.' }],
    ['title=Standup&subtitle=Weekly+sync%3A+team', { mode: 'start', seconds: 10, title: 'Standup', subtitle: 'Weekly sync: team' }],
    ['title=&subtitle=', { mode: 'start', seconds: 10, title: 'Meeting started', subtitle: 'vorn can take notes for you.' }],
  ])('meeting prompt %j', (query, expected) => {
    expect(parseMeetingPromptParams(query)).toEqual(expected);
  });

  it.each([
    ['', { seconds: 60, subtitle: '' }],
    ['?seconds=60&subtitle=Design+review', { seconds: 60, subtitle: 'Design review' }],
    ['seconds=nope', { seconds: 60, subtitle: '' }],
    ['seconds=15', { seconds: 15, subtitle: '' }],
  ])('silence prompt %j', (query, expected) => {
    expect(parseSilencePromptParams(query)).toEqual(expected);
  });
});

describe('createInterval', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('ticks once a period from its start until its stop, and not after', () => {
    const tick = vi.fn();
    const interval = createInterval(tick, 1000);
    vi.advanceTimersByTime(5000);
    expect(tick).not.toHaveBeenCalled();
    interval.start();
    vi.advanceTimersByTime(999);
    expect(tick).not.toHaveBeenCalled();
    vi.advanceTimersByTime(2001);
    expect(tick).toHaveBeenCalledTimes(3);
    interval.stop();
    vi.advanceTimersByTime(10_000);
    expect(tick).toHaveBeenCalledTimes(3);
    expect(vi.getTimerCount()).toBe(0);
  });

  it('keeps one timer however often it is started, and one stop ends it', () => {
    const tick = vi.fn();
    const interval = createInterval(tick, 1000);
    interval.start();
    vi.advanceTimersByTime(500);
    interval.start();
    interval.start();
    vi.advanceTimersByTime(1500);
    expect(tick).toHaveBeenCalledTimes(2);
    expect(vi.getTimerCount()).toBe(1);
    interval.stop();
    expect(vi.getTimerCount()).toBe(0);
  });

  it('stops harmlessly when stopped, and ticks anew after a restart', () => {
    const tick = vi.fn();
    const interval = createInterval(tick, 1000);
    interval.stop();
    interval.start();
    vi.advanceTimersByTime(1000);
    interval.stop();
    interval.stop();
    interval.start();
    vi.advanceTimersByTime(999);
    expect(tick).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(1);
    expect(tick).toHaveBeenCalledTimes(2);
    interval.stop();
  });
});
