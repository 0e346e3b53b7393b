// The palette's timing with fake timers: the pause before a search, the time limit, late answers.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { MeetingListItem } from '@/lib/useBackend';
import { useSearchPalette } from '@/lib/useSearchPalette';

beforeEach(() => void vi.useFakeTimers());
afterEach(() => void vi.useRealTimers());

const meeting = (id: string): MeetingListItem => ({ kind: 'cloud', id, title: id, autoJoinScheduled: false, canceled: false });

function palette(answer: (q: string) => Promise<MeetingListItem[]>) {
  const asked: string[] = [];
  const p = useSearchPalette(() => (q) => (asked.push(q), answer(q)));
  return { p, asked };
}

describe('the search palette', () => {
  it('waits 180 ms after the last key and needs two characters', async () => {
    const { p, asked } = palette(async (q) => [meeting(q)]);
    p.setQuery('p');
    expect([p.searching.value, p.statusText.value]).toEqual([false, null]);
    p.setQuery('pl');
    expect(p.statusText.value).toBe('Searching…');
    await vi.advanceTimersByTimeAsync(179);
    p.setQuery('pla');
    await vi.advanceTimersByTimeAsync(179);
    expect(asked).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(asked).toEqual(['pla']);
    expect(p.results.value.map((m) => m.id)).toEqual(['pla']);
  });

  it('shows the time-out text when the answer takes over 15 s, and ignores the late answer', async () => {
    let late!: (value: MeetingListItem[]) => void;
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const { p } = palette(() => new Promise((resolve) => (late = resolve)));
    p.setQuery('plan');
    await vi.advanceTimersByTimeAsync(180 + 15_000);
    expect([p.statusText.value, p.searching.value]).toEqual(['Search timed out. Try again.', false]);
    late([meeting('late')]);
    await vi.advanceTimersByTimeAsync(1000);
    expect(p.results.value).toEqual([]);
  });

  it('shows only the last query’s answer when typing outruns the search', async () => {
    const pending = new Map<string, (value: MeetingListItem[]) => void>();
    const { p } = palette((q) => new Promise((resolve) => pending.set(q, resolve)));
    p.setQuery('de');
    await vi.advanceTimersByTimeAsync(180);
    p.setQuery('design');
    await vi.advanceTimersByTimeAsync(180);
    pending.get('design')!([meeting('new')]);
    await vi.advanceTimersByTimeAsync(0);
    pending.get('de')!([meeting('old')]);
    await vi.advanceTimersByTimeAsync(0);
    expect(p.results.value.map((m) => m.id)).toEqual(['new']);
  });

  it('offers "Home" first for ho, and moves round both ends', async () => {
    const { p } = palette(async () => [meeting('a'), meeting('b')]);
    p.setQuery('ho');
    await vi.advanceTimersByTimeAsync(180);
    expect(p.chosen()).toBe('home');
    p.move(-1);
    expect((p.chosen() as MeetingListItem).id).toBe('b');
    p.move(1);
    p.move(1);
    expect((p.chosen() as MeetingListItem).id).toBe('a');
  });

  it('shows "Search failed." for a failed search', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const { p } = palette(async () => Promise.reject('boom'));
    p.setQuery('plan');
    await vi.advanceTimersByTimeAsync(180);
    expect(p.statusText.value).toBe('Search failed.');
  });
});
