import { beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeHost, type FakeHost } from '@/host/testing/fakeHost';
import { createNoteStore, type KeptNote } from '@/lib/noteStore';

let host: FakeHost;
beforeEach(() => void (host = installFakeHost('library')));

const localItem = {
  kind: 'local',
  id: 'rec-1',
  title: 'R',
  timestamp: '2025-01-06T09:00:00Z',
  durationSeconds: 1,
  status: 'done',
  files: { hasAudio: true, hasNote: true, hasTranscript: true },
} as const;
const cloudItem = { kind: 'cloud', id: '42/x', title: 'M', autoJoinScheduled: false, canceled: false } as const;
let kept: Map<string, KeptNote>;
let store: ReturnType<typeof createNoteStore>;
beforeEach(() => {
  kept = new Map();
  store = createNoteStore(kept);
});

describe('the personal-note store', () => {
  it('keeps a local note in the recording’s two files', async () => {
    host.handle('read_recording_note', ({ id }) => `note of ${id}`);
    host.handle('read_recording_note_title', () => '');
    expect(store.modeFor(localItem as never)).toBe('local');
    expect(await store.load(localItem as never)).toEqual({ content: 'note of rec-1', title: '' });
    host.handle('write_recording_note', () => null).handle('write_recording_note_title', () => null);
    await store.save(localItem as never, { content: 'c', title: 't' });
    expect(host.calls.filter((c) => c.cmd.startsWith('write')).map((c) => [c.cmd, c.args])).toEqual([
      ['write_recording_note', { id: 'rec-1', markdown: 'c' }],
      ['write_recording_note_title', { id: 'rec-1', title: 't' }],
    ]);
  });

  it('passes a failed local write through unchanged', async () => {
    host.handle('write_recording_note', () => null).fail('write_recording_note_title', 'title too long');
    await expect(store.save(localItem as never, { content: 'c', title: 't' })).rejects.toBe('title too long');
  });

  it.each([
    [200, { content: 'hello', title: 'T' }, { content: 'hello', title: 'T' }],
    [200, { content: 7 }, { content: '', title: '' }],
    [404, { error: 'none' }, { content: '', title: '' }],
  ])('loads a cloud note answered %s', async (status, data, note) => {
    host.handle('api_request', () => ({ status, data }));
    expect(await store.load(cloudItem as never)).toEqual(note);
    expect(host.calls[0].args).toEqual({ method: 'GET', path: '/meeting-notes/42%2Fx/individual-note', body: null });
  });

  it('fails a cloud load with the status', async () => {
    host.handle('api_request', () => ({ status: 500, data: null }));
    await expect(store.load(cloudItem as never)).rejects.toBe('Remote notes unavailable (500)');
  });

  it.each([
    [204, null],
    [200, null],
    [500, 'Remote note save failed (500)'],
    [302, 'Remote note save failed (302)'],
  ])('saves a cloud note answered %s', async (status, failure) => {
    host.handle('api_request', () => ({ status, data: null }));
    const saving = store.save(cloudItem as never, { content: 'c', title: 't' });
    if (failure) await expect(saving).rejects.toBe(failure);
    else await expect(saving).resolves.toBeUndefined();
    expect(host.calls[0].args).toEqual({ method: 'PUT', path: '/meeting-notes/42%2Fx/individual-note', body: { content: 'c', title: 't' } });
  });

  it('keeps a cloud note until a save of that very note is confirmed, and resends it without waiting', async () => {
    const answers: ((reply: unknown) => void)[] = [];
    host.handle('api_request', () => new Promise((resolve) => answers.push(resolve)));
    const first = store.save(cloudItem as never, { content: 'one', title: '' });
    const second = store.save(cloudItem as never, { content: 'two', title: '' });
    expect(store.unsaved(cloudItem as never)).toEqual({ content: 'two', title: '' });
    store.retryUnsaved(); // both under way: nothing is sent twice
    expect(host.calls).toHaveLength(2);
    answers[0]({ status: 200, data: null });
    await first;
    expect(store.unsaved(cloudItem as never)).toEqual({ content: 'two', title: '' });
    answers[1]({ status: 500, data: null });
    await expect(second).rejects.toBe('Remote note save failed (500)');
    expect(store.unsaved(cloudItem as never)).toEqual({ content: 'two', title: '' });

    store.retryUnsaved(cloudItem.id); // the pane's own note: left to the pane
    expect(host.calls).toHaveLength(2);
    store.retryUnsaved();
    // The request is with the back end before anything is awaited.
    expect(host.calls.at(-1)?.args).toEqual({ method: 'PUT', path: '/meeting-notes/42%2Fx/individual-note', body: { content: 'two', title: '' } });
    answers[2]({ status: 204, data: null });
    await vi.waitFor(() => expect(store.unsaved(cloudItem as never)).toBeUndefined());
    expect(kept.size).toBe(0);
  });

  it('hands a note over when the page goes although its save is still under way', async () => {
    const answers: ((reply: unknown) => void)[] = [];
    host.handle('api_request', () => new Promise((resolve) => answers.push(resolve)));
    const saving = store.save(cloudItem as never, { content: 'last words', title: '' });
    store.handOverAll(store.underWay()); // the page goes before the first save is answered
    expect(host.calls).toHaveLength(2);
    expect(host.calls[1].args).toEqual({ method: 'PUT', path: '/meeting-notes/42%2Fx/individual-note', body: { content: 'last words', title: '' } });
    answers[0]({ status: 500, data: null });
    await expect(saving).rejects.toBe('Remote note save failed (500)');
    answers[1]({ status: 200, data: null });
    await vi.waitFor(() => expect(store.unsaved(cloudItem as never)).toBeUndefined());
  });
});
