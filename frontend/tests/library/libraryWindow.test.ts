// Which groups and rows the library's list draws for a band of it: the rows in the band (and
// the one with the focus), each at its place, every drawn group with its label.
import { describe, expect, it } from 'vitest';
import { drawnRows, layoutGroups, rowOffset, type ListMetrics } from '@/lib/libraryWindow';
import type { MeetingGroup } from '@/lib/libraryDates';

const metrics: ListMetrics = { label: 20, row: 50, gap: 16 };
const group = (key: string, count: number): MeetingGroup<{ id: string; timestamp: string }> => ({
  key,
  label: key.toUpperCase(),
  items: Array.from({ length: count }, (_, i) => ({ id: `${key}-${i}`, timestamp: '2024-01-01T00:00:00Z' })),
});
// Three days: a of 10 rows (0..520), b of 2 (536..656), c of 1000 (672..50692).
const groups = [group('a', 10), group('b', 2), group('c', 1000)];
const layout = layoutGroups(groups, metrics);
const drawn = (from: number, to: number, keep: string | null = null) =>
  drawnRows(groups, layout, metrics, from, to, keep).map((g) => [g.group.key, g.top, g.rows.map((r) => `${r.item.id}@${r.top}`)]);

describe('the list window', () => {
  it('lays the groups out one after the other with the gap between them', () => {
    expect(layout).toEqual({ tops: [0, 536, 672], height: 672 + 20 + 50_000 });
  });

  it('draws only the rows that meet the band, at their places in their groups', () => {
    expect(drawn(0, 120)).toEqual([['a', 0, ['a-0@20', 'a-1@70']]]);
    // A band across two groups and the gap: the end of one, the label and rows of the next.
    expect(drawn(480, 600)).toEqual([
      ['a', 0, ['a-9@470']],
      ['b', 536, ['b-0@20']],
    ]);
    // Deep in a long group: a few rows of it, its label with them.
    expect(drawn(30_000, 30_100)).toEqual([['c', 672, ['c-586@29320', 'c-587@29370', 'c-588@29420']]]);
  });

  it('keeps the row that has the focus drawn, in its order among the others', () => {
    expect(drawn(0, 60, 'c-500')).toEqual([
      ['a', 0, ['a-0@20']],
      ['c', 672, ['c-500@25020']],
    ]);
    expect(drawn(30_000, 30_050, 'c-2')).toEqual([['c', 672, ['c-2@120', 'c-586@29320', 'c-587@29370']]]);
    expect(drawn(0, 60, 'nowhere')).toEqual([['a', 0, ['a-0@20']]]);
  });

  it.each([
    ['a-0', 20],
    ['a-9', 470],
    ['b-1', 606],
    ['c-999', 672 + 20 + 999 * 50],
    ['gone', null],
  ])('places the row %s where the list draws it (%s)', (id, top) => {
    expect(rowOffset(groups, layout, metrics, id)).toBe(top);
  });

  it('draws nothing of an empty list, and all of a short one', () => {
    expect(drawnRows([], layoutGroups([], metrics), metrics, 0, 1000)).toEqual([]);
    expect(drawn(-600, 2000).flatMap(([, , rows]) => rows).length).toBe(10 + 2 + 27);
  });
});
