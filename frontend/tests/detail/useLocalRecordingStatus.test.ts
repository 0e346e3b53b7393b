import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { effectScope, ref } from 'vue';
import { installFakeHost, removeFakeHost, type FakeHost } from '@/host/testing/fakeHost';
import { localProcessingStage, statusPollIntervalMs, useLocalRecordingStatus } from '@/components/detail/useLocalRecordingStatus';
import type { RecordingStatusReport } from '@/types/records';

let host: FakeHost;
let errors: unknown[][];

beforeEach(() => {
  vi.useFakeTimers();
  host = installFakeHost('library');
  errors = [];
  vi.spyOn(console, 'error').mockImplementation((...args) => void errors.push(args));
});

afterEach(() => {
  removeFakeHost();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const report = (
  status: RecordingStatusReport['status'],
  notesStatus: RecordingStatusReport['notesStatus'],
  hasNote = false,
  hasTranscript = false,
) => ({
  status,
  notesStatus,
  hasNote,
  hasTranscript,
});

describe('localProcessingStage', () => {
  it.each([
    ['no report', null, 'idle'],
    ['failed transcription wins over everything', report('failed', 'ready', true, true), 'transcript-failed'],
    ['recording', report('recording', 'pending'), 'transcribing'],
    ['transcribing', report('transcribing', 'ready', true), 'transcribing'],
    ['a note counts as ready', report('done', 'pending', true, true), 'ready'],
    ['notes ready', report('done', 'ready', false, true), 'ready'],
    ['notes failed', report('done', 'failed', false, true), 'notes-failed'],
    ['notes pending', report('done', 'pending', false, true), 'notes-pending'],
  ] as const)('%s', (_, value, stage) => {
    expect(localProcessingStage(value)).toBe(stage);
  });
});

function poller(id: string | null = 'rec-1') {
  const current = ref<string | null>(id);
  const scope = effectScope();
  const status = scope.run(() => useLocalRecordingStatus(() => current.value))!;
  return { status, current, scope };
}

const statusCalls = () => host.argsOf('local_recording_status').length;

describe('the status poller', () => {
  it('polls every 2 s while transcribing or notes are pending, and stops once ready', async () => {
    const answers = [report('transcribing', 'pending'), report('done', 'pending', false, true), report('done', 'ready', true, true)];
    host.handle('local_recording_status', () => answers.shift() ?? report('done', 'ready', true, true));
    const { status } = poller();
    status.begin();
    await vi.advanceTimersByTimeAsync(0);
    expect(status.stage.value).toBe('transcribing');
    await vi.advanceTimersByTimeAsync(statusPollIntervalMs - 1);
    expect(statusCalls()).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(status.stage.value).toBe('notes-pending');
    expect(status.hasTranscript.value).toBe(true);
    await vi.advanceTimersByTimeAsync(statusPollIntervalMs);
    expect(status.stage.value).toBe('ready');
    await vi.advanceTimersByTimeAsync(statusPollIntervalMs * 5);
    expect(statusCalls()).toBe(3);
    expect(host.argsOf('local_recording_status')[0]).toEqual({ id: 'rec-1' });
  });

  it.each([
    ['transcript failed', report('failed', 'pending')],
    ['notes failed', report('done', 'failed', false, true)],
  ])('ends at %s', async (_, last) => {
    host.handle('local_recording_status', () => last);
    const { status } = poller();
    status.begin();
    await vi.advanceTimersByTimeAsync(statusPollIntervalMs * 3);
    expect(statusCalls()).toBe(1);
  });

  it('retries a failed poll while no status is known, and logs it', async () => {
    let fails = 2;
    host.handle('local_recording_status', () => {
      if (fails-- > 0) throw 'read meta: gone';
      return report('done', 'ready', true, true);
    });
    const { status } = poller();
    status.begin();
    await vi.advanceTimersByTimeAsync(statusPollIntervalMs * 4);
    expect(statusCalls()).toBe(3);
    expect(status.stage.value).toBe('ready');
    expect(errors.filter((e) => e[0] === 'local recording status poll failed')).toHaveLength(2);
  });

  it('does not poll again after a failure once a finished status is known', async () => {
    const answers: Array<() => unknown> = [() => report('done', 'ready', true, true)];
    host.handle('local_recording_status', () =>
      (
        answers.shift() ??
        (() => {
          throw 'boom';
        })
      )(),
    );
    const { status } = poller();
    status.begin();
    await vi.advanceTimersByTimeAsync(0);
    status.begin();
    await vi.advanceTimersByTimeAsync(statusPollIntervalMs * 3);
    expect(statusCalls()).toBe(2);
    expect(status.stage.value).toBe('ready');
  });

  it('drops an answer that arrives after reset, and keeps one timer only', async () => {
    let answer!: (value: unknown) => void;
    host.handle('local_recording_status', () => new Promise((resolve) => (answer = resolve)));
    const { status } = poller();
    status.begin();
    await vi.advanceTimersByTimeAsync(0);
    status.reset();
    answer(report('transcribing', 'pending'));
    await vi.advanceTimersByTimeAsync(statusPollIntervalMs * 3);
    expect(status.status.value).toBeNull();
    expect(statusCalls()).toBe(1);
  });

  it('stop ends polling for good', async () => {
    host.handle('local_recording_status', () => report('transcribing', 'pending'));
    const { status } = poller();
    status.begin();
    await vi.advanceTimersByTimeAsync(0);
    status.stop();
    await vi.advanceTimersByTimeAsync(statusPollIntervalMs * 3);
    expect(statusCalls()).toBe(1);
  });

  it('asks nothing for a detail that is not local', async () => {
    const { status } = poller(null);
    status.begin();
    await vi.advanceTimersByTimeAsync(statusPollIntervalMs * 2);
    expect(statusCalls()).toBe(0);
  });
});

describe('retries', () => {
  it('shows "transcribing" during the whole retried transcription, then polls', async () => {
    let finish!: () => void;
    host.handle('retry_local_transcription', () => new Promise<void>((resolve) => (finish = resolve)));
    host.handle('local_recording_status', () => report('done', 'pending', false, true));
    const { status } = poller();
    void status.retryTranscription();
    await vi.advanceTimersByTimeAsync(0);
    expect(status.stage.value).toBe('transcribing');
    expect(status.retrying.value).toBe(true);
    await vi.advanceTimersByTimeAsync(statusPollIntervalMs * 3);
    expect(statusCalls()).toBe(0);
    finish();
    await vi.advanceTimersByTimeAsync(0);
    expect(status.retrying.value).toBe(false);
    expect(status.stage.value).toBe('notes-pending');
    expect(host.argsOf('retry_local_transcription')).toEqual([{ id: 'rec-1' }]);
  });

  it('a failed notes retry is logged and the next poll decides the stage', async () => {
    host.fail('retry_local_notes', 'notes job busy');
    host.handle('local_recording_status', () => report('done', 'failed', false, true));
    const { status } = poller();
    await status.retryNotes();
    expect(errors[0]).toEqual(['retry notes failed', 'notes job busy']);
    await vi.advanceTimersByTimeAsync(0);
    expect(status.stage.value).toBe('notes-failed');
  });

  it('ignores a second retry while one runs', async () => {
    host.handle('retry_local_notes', () => new Promise(() => {}));
    const { status } = poller();
    void status.retryNotes();
    void status.retryNotes();
    await vi.advanceTimersByTimeAsync(0);
    expect(host.argsOf('retry_local_notes')).toHaveLength(1);
  });
});
