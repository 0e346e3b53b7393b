// Day keys, labels and groups in a zone with daylight-saving changes (New York: 2024-03-10 has
// 23 hours, 2024-11-03 has 25), so a day step done by adding 24 hours would show here.
import { describe, expect, it } from 'vitest';
import {
  dayLabel,
  dayLabelWithDate,
  groupPastMeetings,
  groupTodayMeetings,
  isMeetingInProgress,
  localDateKey,
  nextDayGroup,
  relativeStartLabel,
  type DatedItem,
} from '@/lib/libraryDates';

// Set before any case is built: the tables below are made when the file is collected. Each test
// file runs in a process of its own, so no other file sees the zone.
process.env.TZ = 'America/New_York';

// Local wall-clock time in the test zone.
const at = (y: number, mo: number, d: number, h = 12, mi = 0, s = 0) => new Date(y, mo - 1, d, h, mi, s);
const iso = (date: Date) => date.toISOString();
const item = (id: string, start: Date | string, end?: Date): DatedItem => ({
  id,
  timestamp: typeof start === 'string' ? start : iso(start),
  ...(end ? { endTimestamp: iso(end) } : {}),
});
const ids = (groups: { key: string; label: string; items: DatedItem[] }[]) => groups.map((g) => [g.key, g.label, g.items.map((i) => i.id)]);

describe('localDateKey', () => {
  it.each([
    ['an ordinary day', at(2025, 1, 6, 9, 5), '2025-01-06'],
    ['a minute before local midnight', at(2025, 1, 6, 23, 59), '2025-01-06'],
    ['the first minute of a day', at(2025, 1, 7, 0, 0), '2025-01-07'],
    ['late evening, already the next day in UTC', new Date('2025-01-07T03:30:00Z'), '2025-01-06'],
  ])('%s', (_name, time, key) => expect(localDateKey(time)).toBe(key));
});

describe('dayLabel and dayLabelWithDate', () => {
  it.each([
    ['today', at(2025, 1, 6), '2025-01-06', 'TODAY', 'TODAY · JAN 6'],
    ['yesterday', at(2025, 1, 6), '2025-01-05', 'YESTERDAY', 'YESTERDAY · JAN 5'],
    ['tomorrow', at(2025, 1, 6), '2025-01-07', 'TOMORROW', 'TOMORROW · JAN 7'],
    ['a weekday further back', at(2025, 1, 9), '2025-01-06', 'MON, JAN 6', 'MON, JAN 6'],
    ['a day of another year', at(2025, 1, 6), '2024-12-25', 'WED, DEC 25', 'WED, DEC 25'],
    // 24 hours before 00:30 on 11 March is 23:30 on 9 March: the 23-hour day must still be yesterday.
    ['yesterday across the spring change', at(2024, 3, 11, 0, 30), '2024-03-10', 'YESTERDAY', 'YESTERDAY · MAR 10'],
    ['the spring day itself', at(2024, 3, 10, 3, 30), '2024-03-10', 'TODAY', 'TODAY · MAR 10'],
    // 24 hours after 00:30 on 3 November is 23:30 the same day: tomorrow is still 4 November.
    ['tomorrow across the autumn change', at(2024, 11, 3, 0, 30), '2024-11-04', 'TOMORROW', 'TOMORROW · NOV 4'],
    ['the autumn day is not tomorrow of itself', at(2024, 11, 3, 0, 30), '2024-11-03', 'TODAY', 'TODAY · NOV 3'],
  ])('%s', (_name, now, key, label, withDate) => {
    expect(dayLabel(key, now)).toBe(label);
    expect(dayLabelWithDate(key, now)).toBe(withDate);
  });
});

describe('relativeStartLabel and isMeetingInProgress', () => {
  const now = at(2025, 1, 6, 9, 0);
  const later = (ms: number) => new Date(now.getTime() + ms);
  it.each([
    ['starts in 20 seconds', item('a', later(20_000)), 'in 1min'],
    ['starts in 59 minutes', item('a', later(59 * 60_000)), 'in 59min'],
    ['starts in 59 minutes 40 seconds', item('a', later((59 * 60 + 40) * 1000)), 'in 1h'],
    ['starts in 23 hours 40 minutes', item('a', later((23 * 60 + 40) * 60_000)), 'in 1d'],
    ['starts in 3 hours', item('a', later(3 * 3600_000)), 'in 3h'],
    ['running now', item('a', later(-60_000), later(60_000)), 'Now'],
    ['ended', item('a', later(-120_000), later(-60_000)), ''],
    ['started, no end', item('a', later(-60_000)), ''],
    ['unreadable start', item('a', 'soon'), ''],
  ])('%s', (_name, meeting, label) => expect(relativeStartLabel(meeting, now)).toBe(label));

  it('counts the end itself as over', () => {
    const meeting = item('a', later(-60_000), now);
    expect(isMeetingInProgress(meeting, now)).toBe(false);
    expect(isMeetingInProgress(meeting, later(-1))).toBe(true);
  });
});

describe('groupPastMeetings', () => {
  const now = at(2025, 1, 8, 10, 0); // a Wednesday
  it('groups by day, newest day first, ascending within a day, undated last', () => {
    const items = [
      item('older', at(2025, 1, 3, 9)),
      item('today-late', at(2025, 1, 8, 16)),
      item('today-early', at(2025, 1, 8, 8)),
      item('undated-1', 'not a time'),
      item('yesterday', at(2025, 1, 7, 15)),
      item('tomorrow', at(2025, 1, 9, 9)),
      item('undated-2', ''),
    ];
    expect(ids(groupPastMeetings(items, now))).toEqual([
      ['2025-01-08', 'TODAY', ['today-early', 'today-late']],
      ['2025-01-07', 'YESTERDAY', ['yesterday']],
      ['2025-01-03', 'FRI, JAN 3', ['older']],
      ['unknown', 'UNDATED', ['undated-1', 'undated-2']],
    ]);
  });

  it('keeps equal starts in list order', () => {
    const start = at(2025, 1, 8, 9);
    expect(ids(groupPastMeetings([item('b', start), item('a', start)], now))[0][2]).toEqual(['b', 'a']);
  });

  it('puts a recording across midnight under the day it started', () => {
    const crossing = item('night', at(2025, 1, 7, 23, 50), at(2025, 1, 8, 0, 20));
    expect(ids(groupPastMeetings([crossing], now))).toEqual([['2025-01-07', 'YESTERDAY', ['night']]]);
    expect(groupTodayMeetings([crossing], now)).toEqual([]);
  });

  it('labels each of a year and more of days as dayLabel labels its key', () => {
    const days = Array.from({ length: 400 }, (_, i) => item(`d${i}`, at(2025, 1, 8 - i, 9)));
    const groups = groupPastMeetings(days, now);
    expect(groups).toHaveLength(400);
    for (const group of groups) expect(group.label).toBe(dayLabel(group.key, now));
  });

  it('groups by local day across the spring change', () => {
    const spring = at(2024, 3, 11, 0, 30);
    const items = [item('before', at(2024, 3, 10, 1, 30)), item('after', at(2024, 3, 10, 3, 30)), item('prev', at(2024, 3, 9, 23, 30))];
    expect(ids(groupPastMeetings(items, spring))).toEqual([
      ['2024-03-10', 'YESTERDAY', ['before', 'after']],
      ['2024-03-09', 'SAT, MAR 9', ['prev']],
    ]);
  });
});

describe('groupTodayMeetings', () => {
  const now = at(2025, 1, 8, 10, 0);
  it('splits today into upcoming (not yet ended) and earlier, each ascending', () => {
    const items = [
      item('later', at(2025, 1, 8, 15)),
      item('running', at(2025, 1, 8, 9, 30), at(2025, 1, 8, 10, 30)),
      item('done', at(2025, 1, 8, 8), at(2025, 1, 8, 9)),
      item('started-no-end', at(2025, 1, 8, 9, 45)),
      item('yesterday', at(2025, 1, 7, 15)),
      item('tomorrow', at(2025, 1, 9, 9)),
      item('undated', 'x'),
    ];
    expect(ids(groupTodayMeetings(items, now))).toEqual([
      ['upcoming', 'UPCOMING', ['running', 'later']],
      ['earlier', 'EARLIER', ['done', 'started-no-end']],
    ]);
  });

  it('leaves empty groups out', () => {
    expect(ids(groupTodayMeetings([item('done', at(2025, 1, 8, 8))], now))).toEqual([['earlier', 'EARLIER', ['done']]]);
  });
});

describe('nextDayGroup', () => {
  const now = at(2025, 1, 6, 10, 0);
  it.each([
    [
      'the nearest later day, ascending',
      [item('thu-b', at(2025, 1, 9, 14)), item('tue', at(2025, 1, 7, 11)), item('thu-a', at(2025, 1, 9, 9))],
      ['2025-01-07', 'TOMORROW · JAN 7', ['tue']],
    ],
    [
      'a day further out',
      [item('thu-b', at(2025, 1, 9, 14)), item('thu-a', at(2025, 1, 9, 9)), item('today', at(2025, 1, 6, 15))],
      ['2025-01-09', 'THU, JAN 9', ['thu-a', 'thu-b']],
    ],
  ])('%s', (_name, items, expected) => {
    const group = nextDayGroup(items, now)!;
    expect([group.key, group.label, group.items.map((i) => i.id)]).toEqual(expected);
  });

  it('is null without later days', () => {
    expect(nextDayGroup([item('today', at(2025, 1, 6, 15)), item('bad', 'x')], now)).toBeNull();
  });
});
