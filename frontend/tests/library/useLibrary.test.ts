// The library's state against the fake host: which command the record button calls, which of
// two overlapping loads wins, and that notes are saved before the selection changes.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { effectScope, type EffectScope } from 'vue';
import { installFakeHost, type FakeHost } from '@/host/testing/fakeHost';
import { useLibrary, type LibraryParts } from '@/lib/useLibrary';
import { settle } from '../support/fakeAudio';

const summary = (id: string, title: string, createdAt: string) => ({
  id,
  title,
  createdAt,
  durationSeconds: 600,
  status: 'done',
  hasAudio: true,
  hasNote: true,
  hasTranscript: true,
});
const recA = summary('2025-01-06T09-00-00Z', 'Alpha', '2025-01-06T09:00:00Z');
const recB = summary('2025-01-06T08-00-00Z', 'Beta', '2025-01-06T08:00:00Z');

let host: FakeHost;
let scope: EffectScope;

function library(backend: 'local' | 'morva', parts: Partial<LibraryParts> = {}) {
  host.store('settings.json').set('backend', backend);
  scope = effectScope();
  return scope.run(() => useLibrary({ detail: () => null, pendingUploads: () => null, requestConfirm: async () => true, ...parts }))!;
}

beforeEach(() => {
  vi.useFakeTimers({ now: Date.parse('2025-01-06T12:00:00Z') });
  host = installFakeHost('library');
  host.handle('list_local_recordings', () => [recA, recB]);
  host.handle('start_recording_window', () => null);
  host.handle('open_meeting_picker', () => null);
});

afterEach(() => {
  scope?.stop();
  vi.useRealTimers();
});

const lastArgs = (cmd: string) => host.calls.filter((c) => c.cmd === cmd).at(-1)?.args;

describe('the record action', () => {
  it.each([
    ['local, nothing selected', 'local' as const, null, 'start_recording_window', { forceNew: true }],
    ['local, a recording selected', 'local' as const, recA.id, 'start_recording_window', {}],
    ['cloud, nothing selected', 'morva' as const, null, 'open_meeting_picker', {}],
    ['cloud, a numeric meeting selected', 'morva' as const, '42', 'open_meeting_picker', { defaultMeetingId: 42 }],
    ['cloud, a meeting id beyond safe integers', 'morva' as const, '9007199254740993', 'open_meeting_picker', {}],
  ])('%s', async (_name, backend, selectedId, cmd, args) => {
    const lib = library(backend);
    if (selectedId) await lib.selectMeeting({ id: selectedId, title: 'x', timestamp: '2025-01-06T09:00:00Z' } as never);
    await lib.recordAction();
    expect(lastArgs(cmd)).toEqual(args);
    expect(lib.recorderOpen.value).toBe(backend === 'local');
  });

  it('returns to idle when the start is refused', async () => {
    host.fail('start_recording_window', 'sign-in required');
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const lib = library('local');
    await lib.recordAction();
    expect([lib.recorderOpen.value, lib.recordingStarting.value, lib.sidebarVisible.value]).toEqual([false, false, true]);
  });
});

describe('loading and selecting', () => {
  it('drops the answer of a load that a newer one overtook', async () => {
    const answers: ((value: unknown) => void)[] = [];
    host.handle('list_local_recordings', () => new Promise((resolve) => answers.push(resolve)));
    const lib = library('local');
    const first = lib.refreshMeetings();
    await settle();
    const second = lib.refreshMeetings();
    await settle();
    answers[1]([recB]);
    await second;
    answers[0]([recA, recB]);
    await first;
    expect(lib.meetings.value.map((m) => m.id)).toEqual([recB.id]);
    expect(lib.loading.value).toBe(false);
  });

  it('keeps the old list and shows the failure text when a load fails', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const lib = library('local');
    await lib.refreshMeetings();
    host.fail('list_local_recordings', 'disk gone');
    await lib.refreshMeetings();
    expect([lib.meetings.value.length, lib.loadError.value]).toEqual([2, 'Could not load meetings.']);
  });

  it('saves the notes before each change, and two quick clicks end on the second', async () => {
    const saves: (() => void)[] = [];
    const log: string[] = [];
    const lib = library('local', {
      detail: () => ({
        saveNotesNow: () => {
          log.push(`save while ${lib.selectedMeeting.value?.title ?? 'none'}`);
          return new Promise<void>((resolve) => saves.push(resolve));
        },
      }),
    });
    await lib.refreshMeetings();
    const [alpha, beta] = lib.meetings.value;
    const toAlpha = lib.selectMeeting(alpha);
    const toBeta = lib.selectMeeting(beta);
    await settle();
    expect(lib.selectedMeeting.value).toBeNull();
    saves[1]();
    await toBeta;
    saves[0]();
    await toAlpha;
    expect(lib.selectedMeeting.value?.title).toBe('Beta');
    const closing = lib.closeDetail();
    await settle();
    expect(lib.selectedMeeting.value?.title).toBe('Beta');
    saves[2]();
    await closing;
    expect(lib.selectedMeeting.value).toBeNull();
    expect(log).toEqual(['save while none', 'save while none', 'save while Beta']);
  });

  it('a focus reload that finds the shown meeting unchanged keeps its object; a changed one is handed anew', async () => {
    const lib = library('local');
    await lib.mount();
    const shown = lib.selectedMeeting.value;
    expect(shown).not.toBeNull();
    window.dispatchEvent(new Event('focus'));
    await settle();
    expect(host.calls.filter((c) => c.cmd === 'list_local_recordings')).toHaveLength(2);
    expect(lib.selectedMeeting.value).toBe(shown);
    host.handle('list_local_recordings', () => [recA, recB].map((r) => (r.id === shown!.id ? { ...r, durationSeconds: 900 } : r)));
    window.dispatchEvent(new Event('focus'));
    await settle();
    expect(lib.selectedMeeting.value).not.toBe(shown);
    expect(lib.selectedMeeting.value).toMatchObject({ id: shown!.id, durationSeconds: 900 });
    lib.unmount();
  });

  it('shows a running local recording first as a placeholder and selects it', async () => {
    const lib = library('local');
    await lib.refreshMeetings();
    lib.onStripChange('2025-01-06T11-58-00Z');
    lib.onStripActive(true);
    await settle();
    expect(lib.displayed.value.map((m) => m.id)).toEqual(['2025-01-06T11-58-00Z', recA.id, recB.id]);
    expect(lib.selectedMeeting.value?.id).toBe('2025-01-06T11-58-00Z');
    expect([lib.selectedIsRecording.value, lib.showInRecording.value, lib.recordDisabled.value]).toEqual([true, false, true]);
  });
});
