import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createApp, h, nextTick, shallowRef, type App } from 'vue';
import type { Editor } from '@tiptap/core';
import { installFakeHost, removeFakeHost, type FakeHost } from '@/host/testing/fakeHost';
import MeetingDetail from '@/components/detail/MeetingDetail.vue';
import { autosaveDelayMs } from '@/components/detail/usePersonalNote';
import { clearPlatformCapabilitiesCache } from '@/lib/usePlatformCapabilities';
import type { LocalMeetingItem, MeetingListItem } from '@/lib/useBackend';

let host: FakeHost;
let app: App | null = null;
let root: HTMLElement;
let errors: unknown[][];
const shown = shallowRef<MeetingListItem | null>(null);
let pane: { saveNotesNow(): Promise<void> } | null = null;

const local = (id: string, files: Partial<LocalMeetingItem['files']> = {}): LocalMeetingItem => ({
  kind: 'local',
  id,
  title: `Recording ${id}`,
  timestamp: '2024-05-01T10:30:00Z',
  durationSeconds: 3725,
  status: 'done',
  files: { hasAudio: true, hasNote: false, hasTranscript: false, ...files },
});

beforeEach(() => {
  vi.useFakeTimers({ shouldAdvanceTime: true });
  host = installFakeHost('library');
  host.store().set('backend', 'local');
  clearPlatformCapabilitiesCache();
  host.handle('platform_capabilities', () => ({ nativeShare: { supported: false } }));
  host.handle('local_recording_status', () => ({ status: 'done', hasTranscript: false, hasNote: false, notesStatus: 'failed' }));
  host.handle('read_recording_note', () => '');
  host.handle('read_recording_note_title', () => '');
  host.handle('write_recording_note', () => null);
  host.handle('write_recording_note_title', () => null);
  errors = [];
  vi.spyOn(console, 'error').mockImplementation((...args) => void errors.push(args));
  root = document.createElement('div');
  document.body.append(root);
});

afterEach(() => {
  app?.unmount();
  app = null;
  root.remove();
  removeFakeHost();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

async function settle() {
  for (let i = 0; i < 5; i++) {
    await vi.advanceTimersByTimeAsync(0);
    await nextTick();
  }
}

let titleUpdates: { id: string; title: string }[] = [];
async function mount(item: MeetingListItem, onClose: () => void = () => {}) {
  shown.value = item;
  titleUpdates = [];
  const onTitleUpdated = (update: { id: string; title: string }) => void titleUpdates.push(update);
  app = createApp({
    setup: () => () =>
      shown.value ? h(MeetingDetail, { item: shown.value, onClose, onTitleUpdated, ref: (p: unknown) => (pane = p as typeof pane) }) : null,
  });
  app.mount(root);
  await settle();
}

const text = () => root.textContent ?? '';
const tab = (key: string) => root.querySelector<HTMLButtonElement>(`[data-tab="${key}"]`)!;
// The slice of Vue's internal component record that finds the editor.
interface RenderedBy {
  exposed?: { editor?: { value: Editor } } | null;
  parent: RenderedBy | null;
}
const editor = (): Editor => {
  // The component that rendered the editor's element is the one that exposes the editor.
  let instance: RenderedBy | null = (root.querySelector('.meeting-notes-editor') as unknown as { __vueParentComponent: RenderedBy })
    .__vueParentComponent;
  while (instance && !instance.exposed?.editor) instance = instance.parent;
  return instance!.exposed!.editor!.value;
};
const savedNotes = () => host.argsOf('write_recording_note');

describe('a local recording', () => {
  it('without note or transcript opens on My Notes with the other tabs there but disabled', async () => {
    host.handle('local_recording_status', () => ({ status: 'transcribing', hasTranscript: false, hasNote: false, notesStatus: 'pending' }));
    await mount(local('r1'));
    expect(tab('mynote').getAttribute('aria-selected')).toBe('true');
    expect(tab('note').getAttribute('aria-disabled')).toBe('true');
    expect(tab('transcript').getAttribute('aria-disabled')).toBe('true');
    expect(text()).toContain('Generating Transcript');
    expect(text()).toContain('May 1, 2024');
    expect(text()).toContain('1h 2m');
    tab('note').click();
    await settle();
    expect(tab('mynote').getAttribute('aria-selected')).toBe('true');
  });

  it('shows "Transcript failed" with Retry', async () => {
    host.handle('local_recording_status', () => ({ status: 'failed', hasTranscript: false, hasNote: false, notesStatus: 'pending' }));
    await mount(local('r1'));
    expect(text()).toContain('Transcript failed');
    const retry = [...root.querySelectorAll('button')].find((b) => b.textContent?.trim() === 'Retry')!;
    host.handle('retry_local_transcription', () => new Promise(() => {}));
    retry.click();
    await settle();
    expect(text()).toContain('Generating Transcript');
    expect(host.argsOf('retry_local_transcription')).toEqual([{ id: 'r1' }]);
  });

  it('reads the note and the transcript again when the jobs finish', async () => {
    let report = { status: 'transcribing', hasTranscript: false, hasNote: false, notesStatus: 'pending' };
    host.handle('local_recording_status', () => report);
    host.handle('read_recording_file', ({ kind }: { kind: string }) => (kind === 'note' ? '# Summary\n\nWe agreed.' : '**Speaker 1** [0:00] Hello'));
    await mount(local('r1'));
    report = { status: 'done', hasTranscript: true, hasNote: true, notesStatus: 'ready' };
    await vi.advanceTimersByTimeAsync(2000);
    await settle();
    expect(tab('note').getAttribute('aria-disabled')).toBe('false');
    expect(tab('transcript').getAttribute('aria-disabled')).toBe('false');
    expect(tab('mynote').getAttribute('aria-selected')).toBe('true');
    expect(text()).not.toContain('Generating');
    tab('note').click();
    await settle();
    expect(root.querySelector('.ai-notes h1')?.textContent).toBe('Summary');
  });

  it('takes the title the notes job gave the recording when the poll sees the notes ready', async () => {
    let report = { status: 'done', hasTranscript: true, hasNote: false, notesStatus: 'pending' };
    host.handle('local_recording_status', () => report);
    host.handle('read_recording_file', () => '# Summary');
    let stored = 'Recording r1';
    host.handle('list_local_recordings', () => [
      { id: 'r1', title: stored, createdAt: '2024-05-01T10:30:00Z', durationSeconds: 3725, status: 'done' },
    ]);
    await mount(local('r1', { hasTranscript: true }));
    expect(root.querySelector('.detail-header__title')?.textContent).toContain('Recording r1');
    stored = 'Budget review with finance';
    report = { status: 'done', hasTranscript: true, hasNote: true, notesStatus: 'ready' };
    await vi.advanceTimersByTimeAsync(2000);
    await settle();
    expect(root.querySelector('.detail-header__title')?.textContent).toContain('Budget review with finance');
    expect(titleUpdates).toEqual([{ id: 'r1', title: 'Budget review with finance' }]);
  });

  it('enables the Transcript tab without changing the shown tab when a fresh copy of it arrives', async () => {
    let report = { status: 'transcribing', hasTranscript: false, hasNote: false, notesStatus: 'pending' };
    host.handle('local_recording_status', () => report);
    host.handle('read_recording_file', () => '**Speaker 1** [0:00] Hello');
    await mount(local('r1'));
    expect(tab('mynote').getAttribute('aria-selected')).toBe('true');
    report = { status: 'done', hasTranscript: true, hasNote: false, notesStatus: 'pending' };
    // The library's list reloads once the recording is saved and hands in its new entry.
    shown.value = local('r1', { hasTranscript: true });
    await settle();
    expect(tab('transcript').getAttribute('aria-disabled')).toBe('false');
    expect(tab('mynote').getAttribute('aria-selected')).toBe('true');
    // Another recording opens on its own default tab.
    shown.value = local('r2', { hasTranscript: true });
    await settle();
    expect(tab('transcript').getAttribute('aria-selected')).toBe('true');
  });

  it('limits a typed title to 40 characters', async () => {
    await mount(local('r1'));
    (root.querySelector('.detail-header__title') as HTMLElement).click();
    await settle();
    const field = root.querySelector<HTMLInputElement>('[aria-label="Meeting title"]')!;
    field.value = ` ${'x'.repeat(41)} `;
    field.dispatchEvent(new Event('input'));
    await settle();
    expect(root.querySelector('[role="alert"]')?.textContent).toContain('Title must be 40 characters or fewer (41/40)');
    field.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter' }));
    await settle();
    expect(host.argsOf('rename_local_recording')).toHaveLength(0);
    expect(root.querySelector('[aria-label="Meeting title"]')).not.toBeNull();
  });
});

describe('My Notes in the pane', () => {
  it('stores a note read in another form in the editor form 700 ms after it shows', async () => {
    host.handle('read_recording_note', () => '* item');
    await mount(local('r1'));
    expect(root.querySelector('.meeting-notes-prosemirror li')?.textContent).toBe('item');
    await vi.advanceTimersByTimeAsync(autosaveDelayMs);
    expect(savedNotes()).toEqual([{ id: 'r1', markdown: '- item' }]);
  });

  it('a change saved to the first recording before the second one loads', async () => {
    await mount(local('r1'));
    editor().commands.insertContent('typed into r1');
    await settle();
    let readDuringSave = -1;
    host.handle('write_recording_note', () => void (readDuringSave = host.argsOf('read_recording_note').length));
    shown.value = local('r2');
    await settle();
    expect(savedNotes()).toEqual([{ id: 'r1', markdown: 'typed into r1' }]);
    expect(readDuringSave).toBe(1);
    expect(host.argsOf('read_recording_note').at(-1)).toEqual({ id: 'r2' });
  });

  // Typing lives only in the page until it is saved: a hidden window or a page that goes away
  // (a reload) saves it at once instead of leaving it to the timer.
  it.each([
    [
      'the window hides',
      () => {
        Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
        document.dispatchEvent(new Event('visibilitychange'));
      },
    ],
    ['the page goes away', () => window.dispatchEvent(new Event('pagehide'))],
  ])('saves unsaved typing at once when %s', async (_, leave) => {
    await mount(local('r1'));
    editor().commands.insertContent('typed');
    await settle();
    try {
      leave();
      await settle();
      expect(savedNotes()).toEqual([{ id: 'r1', markdown: 'typed' }]);
    } finally {
      delete (document as { visibilityState?: unknown }).visibilityState;
    }
    await vi.advanceTimersByTimeAsync(autosaveDelayMs * 2);
    expect(savedNotes()).toHaveLength(1);
  });

  it('saves nothing when the window hides without unsaved typing', async () => {
    await mount(local('r1'));
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
    try {
      document.dispatchEvent(new Event('visibilitychange'));
      await settle();
    } finally {
      delete (document as { visibilityState?: unknown }).visibilityState;
    }
    expect(savedNotes()).toHaveLength(0);
  });

  it('after a failed load shows a notice, saves nothing, and loads again when the tab shows again', async () => {
    let fail = true;
    host.handle('read_recording_note', () => {
      if (fail) throw 'read note: permission denied';
      return 'the stored note';
    });
    host.handle('local_recording_status', () => ({ status: 'done', hasTranscript: true, hasNote: true, notesStatus: 'ready' }));
    host.handle('read_recording_file', ({ kind }: { kind: string }) => (kind === 'note' ? 'AI note' : 'transcript'));
    await mount(local('r1', { hasNote: true, hasTranscript: true }));
    tab('mynote').click();
    await settle();
    expect(root.querySelector('.my-notes__failed')).not.toBeNull();
    expect(root.querySelector('.meeting-notes-editor')).toBeNull();
    await pane!.saveNotesNow();
    await vi.advanceTimersByTimeAsync(autosaveDelayMs * 2);
    expect(savedNotes()).toHaveLength(0);

    fail = false;
    tab('note').click();
    await settle();
    tab('mynote').click();
    await settle();
    expect(root.querySelector('.my-notes__failed')).toBeNull();
    expect(root.querySelector('.meeting-notes-prosemirror')?.textContent).toBe('the stored note');
  });
});

describe('the detail load', () => {
  it('shows the load error', async () => {
    host.store().set('backend', 'morva');
    host.fail('api_request', 'GET /meeting-notes/7 timed out');
    await mount({ kind: 'cloud', id: '7', title: 'Sync', autoJoinScheduled: false, canceled: false });
    expect(text()).toContain('Could not load this meeting.');
    expect(errors.some((e) => e[0] === 'Failed to load meeting detail')).toBe(true);
  });

  it('shows the meeting picked last when the answer for an earlier one comes later', async () => {
    let answerFirst: (note: string) => void = () => {};
    host.handle('read_recording_file', (args) =>
      (args as { id: string }).id === 'a' ? new Promise<string>((resolve) => (answerFirst = resolve)) : '# Notes of the second',
    );
    await mount(local('a', { hasNote: true }));
    shown.value = local('b', { hasNote: true });
    await settle();
    answerFirst('# Notes of the first');
    await settle();
    expect(text()).toContain('Recording b');
    expect(text()).toContain('Notes of the second');
    expect(text()).not.toContain('Recording a');
    expect(text()).not.toContain('Notes of the first');
  });

  // Without a way out the pane would stay until another meeting is picked.
  it.each([
    ['while the meeting loads', () => host.handle('api_request', () => new Promise(() => {}))],
    ['after the load failed', () => host.fail('api_request', 'GET /meeting-notes/7 timed out')],
  ])('can be closed %s', async (_, answer) => {
    host.store().set('backend', 'morva');
    answer();
    const closed = vi.fn();
    await mount({ kind: 'cloud', id: '7', title: 'Sync', autoJoinScheduled: false, canceled: false }, closed);
    expect(root.querySelector('.detail-header')).toBeNull();
    root.querySelector<HTMLButtonElement>('button[aria-label="Close"]')!.click();
    expect(closed).toHaveBeenCalledTimes(1);
  });
});

describe('sharing a cloud meeting', () => {
  // A meeting the user attends, not shared yet; the service answers a share with a short code.
  function service(shareReply: unknown, stored: Record<string, unknown> = { visibility: 'private' }) {
    host.store().set('backend', 'morva');
    host.handle('get_desktop_config', () => ({ webAppBaseUrl: 'https://app.example' }));
    host.handle('api_request', ({ method, path }: { method: string; path: string }) => {
      if (method === 'POST' && path === '/meeting-notes/7/share') return { status: 200, data: shareReply };
      if (path === '/meeting-notes/7/share-emails') return { status: 200, data: { items: [] } };
      if (path === '/meeting-notes/7') {
        return {
          status: 200,
          data: {
            id: 7,
            title: 'Sync',
            shareMeetingNotesToPublic: 'attendee_and_host',
            participants: [{ id: 1, name: 'Me', email: 'me@x.io', self: true }],
            ...stored,
          },
        };
      }
      return { status: 404, data: null };
    });
  }
  const button = (label: string) => [...document.querySelectorAll('button')].find((b) => b.textContent?.trim().startsWith(label));

  it('writes the new visibility and short code into the detail, so the link follows them', async () => {
    service({ shortCode: 'abc', publicShareExpiresAt: null });
    await mount({ kind: 'cloud', id: '7', title: 'Sync', autoJoinScheduled: false, canceled: false });
    button('Share')!.click();
    await settle();
    expect(button('Copy link')).toBeUndefined();

    button('Only people invited')!.click();
    await settle();
    button('Everyone at org with the link')!.click();
    await settle();

    expect(host.argsOf('api_request')).toContainEqual({ method: 'POST', path: '/meeting-notes/7/share', body: { visibility: 'workspace' } });
    expect(button('Copy link')).toBeDefined();
    // Closed and opened again, the popover starts from the detail, which kept the share.
    (document.querySelector('.share-layer') as HTMLElement).click();
    await settle();
    button('Share')!.click();
    await settle();
    expect(button('Everyone at org with the link')).toBeDefined();
    expect(button('Copy link')).toBeDefined();
  });

  it('keeps the short code the detail has when the service sends none, and takes the expiry', async () => {
    service({ publicShareExpiresAt: '2030-01-15T12:00:00Z' }, { visibility: 'workspace', short_code: 'old' });
    await mount({ kind: 'cloud', id: '7', title: 'Sync', autoJoinScheduled: false, canceled: false });
    button('Share')!.click();
    await settle();
    button('Everyone at org with the link')!.click();
    await settle();
    button('Anyone with the link')!.click();
    await settle();
    button('Save')!.click();
    await settle();

    expect(host.argsOf('api_request')).toContainEqual({
      method: 'POST',
      path: '/meeting-notes/7/share',
      body: { visibility: 'public', expiresInDays: 30 },
    });
    expect(button('Copy link')).toBeDefined();
    expect(document.querySelector('.share-popover')?.textContent).toContain('Currently public until Jan 15, 2030.');
  });
});
