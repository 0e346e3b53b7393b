import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { effectScope, shallowRef } from 'vue';
import { autosaveDelayMs, usePersonalNote } from '@/components/detail/usePersonalNote';
import { keepingUnsaved, type KeptNote, type NotePlace, type PersonalNote } from '@/lib/noteStore';
import type { LocalMeetingItem, MeetingListItem } from '@/lib/useBackend';

const item = (id: string): LocalMeetingItem => ({
  kind: 'local',
  id,
  title: id,
  timestamp: '2024-05-01T10:00:00Z',
  durationSeconds: 60,
  status: 'done',
  files: { hasAudio: true, hasNote: false, hasTranscript: false },
});

// A note store over a map, whose loads can be made to fail and whose saves are recorded.
function memoryStore() {
  const notes = new Map<string, PersonalNote>();
  const saves: Array<{ id: string; note: PersonalNote }> = [];
  const failLoads = new Set<string>();
  let failSaves = false;
  const kept = new Map<string, KeptNote>();
  const place: NotePlace = {
    modeFor: () => 'local',
    canEdit: () => true,
    load: async (target) => {
      if (failLoads.has(target.id)) throw 'read note: permission denied';
      return notes.get(target.id) ?? { content: '', title: '' };
    },
    save: async (target, note) => {
      saves.push({ id: target.id, note: { ...note } });
      if (failSaves) throw 'recording note too large to write: 20000000 bytes';
      notes.set(target.id, { ...note });
    },
  };
  const store = keepingUnsaved(place, kept);
  return { store, kept, notes, saves, failLoads, setFailSaves: (v: boolean) => (failSaves = v) };
}

let errors: unknown[][];
beforeEach(() => {
  vi.useFakeTimers();
  errors = [];
  vi.spyOn(console, 'error').mockImplementation((...args) => void errors.push(args));
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

function setup(shownId = 'a') {
  const memory = memoryStore();
  const shown = shallowRef<MeetingListItem | null>(item(shownId));
  const saved: boolean[] = [];
  const note = effectScope().run(() => usePersonalNote({ store: memory.store, shownItem: () => shown.value, onSaved: (has) => saved.push(has) }))!;
  return { ...memory, shown, note, saved };
}

async function loaded(s: ReturnType<typeof setup>, id = 'a') {
  s.note.reset();
  await s.note.load(item(id));
}

describe('autosave', () => {
  it('saves once, 700 ms after the last change; typing on postpones it', async () => {
    const s = setup();
    await loaded(s);
    s.note.content.value = 'h';
    await vi.advanceTimersByTimeAsync(autosaveDelayMs - 100);
    s.note.content.value = 'hello';
    await vi.advanceTimersByTimeAsync(autosaveDelayMs - 1);
    expect(s.saves).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(s.saves).toEqual([{ id: 'a', note: { content: 'hello', title: '' } }]);
    expect(s.note.dirty.value).toBe(false);
    await vi.advanceTimersByTimeAsync(autosaveDelayMs * 3);
    expect(s.saves).toHaveLength(1);
  });

  it('a title change schedules a save too', async () => {
    const s = setup();
    await loaded(s);
    s.note.title.value = 'Plan';
    await vi.advanceTimersByTimeAsync(autosaveDelayMs);
    expect(s.saves).toEqual([{ id: 'a', note: { content: '', title: 'Plan' } }]);
  });

  it('changes while suppressed or before a load schedule nothing', async () => {
    const s = setup();
    s.note.reset();
    s.note.content.value = 'typed before the load';
    await vi.advanceTimersByTimeAsync(autosaveDelayMs * 2);
    expect(s.saves).toHaveLength(0);
    expect(s.note.dirty.value).toBe(false);
  });

  it('the loaded text itself is not a change', async () => {
    const s = setup();
    s.notes.set('a', { content: 'stored', title: 'T' });
    await loaded(s);
    expect(s.note.content.value).toBe('stored');
    await vi.advanceTimersByTimeAsync(autosaveDelayMs * 2);
    expect(s.saves).toHaveLength(0);
  });

  it('reports whether the saved body has text', async () => {
    const s = setup();
    await loaded(s);
    s.note.content.value = '  \n ';
    await s.note.save();
    s.note.content.value = 'x';
    await s.note.save();
    expect(s.saved).toEqual([false, true]);
  });

  it('a failed save is logged and stays dirty, so the next flush writes again', async () => {
    const s = setup();
    await loaded(s);
    s.setFailSaves(true);
    s.note.content.value = 'big';
    await vi.advanceTimersByTimeAsync(autosaveDelayMs);
    expect(errors[0]).toEqual(['Failed to save individual note', 'recording note too large to write: 20000000 bytes']);
    expect(s.note.dirty.value).toBe(true);
    s.setFailSaves(false);
    await s.note.flush();
    expect(s.saves).toHaveLength(2);
    expect(s.note.dirty.value).toBe(false);
  });
});

describe('a save that failed', () => {
  async function failedOnA() {
    const s = setup('a');
    s.notes.set('a', { content: 'stored', title: '' });
    await loaded(s, 'a');
    s.setFailSaves(true);
    s.note.content.value = 'typed on a';
    await s.note.flush();
    s.shown.value = item('b');
    await loaded(s, 'b');
    return s;
  }

  it('is kept when the pane moves on, shown on return and saved again at once', async () => {
    const s = await failedOnA();
    expect(s.note.content.value).toBe('');
    s.setFailSaves(false);
    s.shown.value = item('a');
    await loaded(s, 'a');
    expect(s.note.content.value).toBe('typed on a');
    expect(s.saves.at(-1)).toEqual({ id: 'a', note: { content: 'typed on a', title: '' } });
    await vi.advanceTimersByTimeAsync(0);
    expect(s.notes.get('a')).toEqual({ content: 'typed on a', title: '' });
    expect([s.kept.size, s.note.dirty.value]).toEqual([0, false]);
  });

  it('is sent again with the autosave of the next change, also in another meeting, until it goes through', async () => {
    const s = await failedOnA();
    const tries = () => s.saves.filter((save) => save.id === 'a').length;
    s.note.content.value = 'b';
    s.note.content.value = 'b1';
    await vi.advanceTimersByTimeAsync(autosaveDelayMs);
    expect(tries()).toBe(2); // once for the pause, not once a key
    expect(s.kept.has('a')).toBe(true);
    s.setFailSaves(false);
    s.note.content.value = 'b2';
    await vi.advanceTimersByTimeAsync(autosaveDelayMs);
    expect(tries()).toBe(3);
    expect(s.notes.get('a')).toEqual({ content: 'typed on a', title: '' });
    expect(s.notes.get('b')).toEqual({ content: 'b2', title: '' });
    s.note.content.value = 'b3';
    await vi.advanceTimersByTimeAsync(autosaveDelayMs);
    expect(tries()).toBe(3);
    expect(s.kept.size).toBe(0);
  });
});

describe('saving and flushing', () => {
  it('save writes a loaded note whether or not it changed', async () => {
    const s = setup();
    s.notes.set('a', { content: 'kept', title: '' });
    await loaded(s);
    await s.note.save();
    expect(s.saves).toEqual([{ id: 'a', note: { content: 'kept', title: '' } }]);
  });

  it('flush saves only a dirty note', async () => {
    const s = setup();
    await loaded(s);
    await s.note.flush();
    expect(s.saves).toHaveLength(0);
    s.note.content.value = 'x';
    await s.note.flush();
    expect(s.saves).toHaveLength(1);
  });

  it('a change made just before the selection moves is saved to the item it was typed into', async () => {
    const s = setup('a');
    await loaded(s, 'a');
    s.note.content.value = 'for a';
    s.shown.value = item('b');
    await s.note.flush();
    expect(s.saves).toEqual([{ id: 'a', note: { content: 'for a', title: '' } }]);
  });

  it('dispose stops the timer and saves a dirty note without waiting', async () => {
    const s = setup();
    await loaded(s);
    s.note.content.value = 'x';
    s.note.dispose();
    await vi.advanceTimersByTimeAsync(autosaveDelayMs * 2);
    expect(s.saves).toHaveLength(1);
  });
});

describe('a note that failed to load', () => {
  it('is never saved, by autosave or by save, and loads again on the next try', async () => {
    const s = setup();
    s.notes.set('a', { content: 'precious', title: 'Keep' });
    s.failLoads.add('a');
    await loaded(s);
    expect(s.note.loadFailed.value).toBe(true);
    expect(errors[0]).toEqual(['Failed to load individual note', 'read note: permission denied']);
    s.note.content.value = 'typed over it';
    await vi.advanceTimersByTimeAsync(autosaveDelayMs * 2);
    await s.note.save();
    await s.note.flush();
    expect(s.saves).toHaveLength(0);

    s.failLoads.delete('a');
    await s.note.load(item('a'));
    expect(s.note.loadFailed.value).toBe(false);
    expect(s.note.content.value).toBe('precious');
    expect(s.notes.get('a')).toEqual({ content: 'precious', title: 'Keep' });
  });

  it('is loaded at most once per detail load when it succeeded', async () => {
    const s = setup();
    const load = vi.spyOn(s.store, 'load');
    await loaded(s);
    await s.note.load(item('a'));
    expect(load).toHaveBeenCalledTimes(1);
  });
});

describe('stale loads', () => {
  it('drops a note that arrives after the shown item changed', async () => {
    const s = setup('a');
    s.notes.set('a', { content: 'note of a', title: '' });
    s.note.reset();
    const pending = s.note.load(item('a'));
    s.shown.value = item('b');
    await pending;
    expect(s.note.content.value).toBe('');
  });
});
