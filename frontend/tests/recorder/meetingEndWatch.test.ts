import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { PillHarness, type PillSetup } from '../support/pillHarness';

const start = Date.parse('2024-05-01T10:00:00.000Z');
const at = (minutes: number) => new Date(start + minutes * 60_000).toISOString();
let harness: PillHarness;

beforeEach(() => vi.useFakeTimers({ now: start }));

afterEach(() => {
  harness?.close();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

async function openPill(meetings: unknown[], setup: PillSetup = {}, prepare?: (h: PillHarness) => void) {
  // Silence detection would stop these long silent recordings first.
  harness = new PillHarness({ query: { meetingId: '5' }, silenceDetection: false, ...setup });
  harness.scheduled = meetings;
  prepare?.(harness);
  return harness.open();
}

const asks = () => harness.host.argsOf('show_meeting_end_prompt');
const minutes = (n: number) => vi.advanceTimersByTimeAsync(n * 60_000);

describe('meeting-end reminder', () => {
  const own = { id: 5, title: 'Weekly', start_at: at(-30), end_at: at(10) };

  it('asks two minutes after the end and once more five minutes later, no more', async () => {
    await openPill([own]);
    await vi.advanceTimersByTimeAsync(10 * 60_000 + 119_000);
    expect(asks()).toEqual([]);
    await vi.advanceTimersByTimeAsync(1_000);
    expect(asks()).toEqual([{ subtitle: 'Weekly' }]);
    // No part of the program serves the prompt yet: the failure is only logged.
    expect(harness.errors).toContainEqual(['Failed to show meeting-end prompt', 'Command show_meeting_end_prompt not found']);
    await minutes(5);
    expect(asks()).toHaveLength(2);
    await minutes(60);
    expect(asks()).toHaveLength(2);
  });

  it('says the next meeting started when it begins before the end has long passed', async () => {
    await openPill([own, { id: 6, title: 'Next', start_at: at(5) }, { id: 7, start_at: at(-60) }]);
    await minutes(4);
    expect(asks()).toEqual([]);
    await minutes(1);
    expect(asks()).toEqual([{ subtitle: 'Weekly', title: 'Next meeting started' }]);
  });

  it('withdraws a prompt that is out after 30 s and on pause, and never asks while paused', async () => {
    await openPill([own], {}, (h) => {
      h.host.handle('show_meeting_end_prompt', () => null);
      h.host.handle('dismiss_meeting_end_prompt', () => null);
    });
    await minutes(12);
    expect(asks()).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(harness.host.argsOf('dismiss_meeting_end_prompt')).toHaveLength(1);
    await harness.send('tray://pause-recording');
    await minutes(10);
    expect(asks()).toHaveLength(1);
    await harness.send('tray://resume-recording');
    await vi.advanceTimersByTimeAsync(1_000);
    expect(asks()).toHaveLength(2);
    await harness.send('tray://pause-recording');
    expect(harness.host.argsOf('dismiss_meeting_end_prompt')).toHaveLength(2);
  });

  it('its stop answer stops the recording and re-arms the microphone monitor', async () => {
    await openPill([own]);
    harness.host.fail('request_mic_monitor_rearm', 'monitor not running');
    await harness.record(20);
    await harness.send('meeting-end-prompt://stop');
    expect(harness.presignCalls()).toHaveLength(1);
    expect(harness.host.argsOf('request_mic_monitor_rearm')).toHaveLength(1);
    expect(harness.errors).toContainEqual(['Failed to re-arm mic monitor after meeting-end stop', 'monitor not running']);
  });

  it.each<[string, PillSetup, (h: PillHarness) => void]>([
    ['switched off', {}, (h) => h.host.store().set('meetingEndReminderEnabled', false)],
    ['with the local backend', { backend: 'local' }, () => {}],
    ['without a meeting', { query: {} }, () => {}],
  ])('asks nothing %s', async (_, setup, prepare) => {
    await openPill([own], setup, prepare);
    await minutes(60);
    expect(asks()).toEqual([]);
  });

  it('a failed lookup disables the watch', async () => {
    await openPill([own], {}, (h) => h.host.fail('api_request', 'offline'));
    await minutes(60);
    expect(asks()).toEqual([]);
    expect(harness.errors).toContainEqual(['Failed to resolve meeting end; meeting-end watch disabled', 'offline']);
  });
});
