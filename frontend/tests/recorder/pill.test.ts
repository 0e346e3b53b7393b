import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { parseWaveformQuery } from '@/recorder/waveformQuery';
import { deferred, PillHarness, type PillSetup } from '../support/pillHarness';
import { pillBars } from '@/recorder/centerOutBars';
import { samples, settle } from '../support/fakeAudio';

const start = Date.parse('2024-05-01T10:00:00.000Z');
let harness: PillHarness;

beforeEach(() => {
  vi.useFakeTimers({ now: start });
});

afterEach(() => {
  harness?.close();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

async function openPill(setup: PillSetup = {}) {
  harness = new PillHarness(setup);
  return harness.open();
}

describe('the window address', () => {
  it.each([
    [{ meetingId: '0042' }, { meetingId: 42 }],
    [{ meetingId: '42a' }, { meetingId: null }],
    [{ meetingId: '' }, { meetingId: null }],
    [{ meetingId: '-3' }, { meetingId: null }],
    [{ meetingId: ' 7' }, { meetingId: null }],
    [
      { localAppendId: 'rec-1', forceNew: '1', auto: '1', pillHidden: '1' },
      { localAppendId: 'rec-1', forceNew: true, auto: true, pillHidden: true },
    ],
    [
      { localAppendId: '', forceNew: 'true', auto: '2', pillHidden: 'yes' },
      { localAppendId: null, forceNew: false, auto: false, pillHidden: false },
    ],
  ])('%j reads as %j', (query, expected) => {
    expect(parseWaveformQuery(query)).toMatchObject(expected);
  });

  it('a key given twice counts with its first value', () => {
    expect(parseWaveformQuery({ meetingId: ['5', '6'] }).meetingId).toBe(5);
  });
});

describe('start', () => {
  it('starts at once, shows the window and tells the tray', async () => {
    const { window, host } = await openPill();
    expect(window.calls.slice(0, 2)).toEqual(['ignore false', 'show']);
    expect(harness.tray()).toEqual([{ isRecording: true, isPaused: false }]);
    expect(harness.phases()[0]).toBe('starting');
    expect(harness.pill.phase.value).toBe('recording');
    expect(document.body.style.background).toBe('transparent');
    for (const event of [
      'recorder://pill-visible',
      'pending-upload://succeeded',
      'tray://pause-recording',
      'tray://resume-recording',
      'tray://stop-recording',
      'silence-prompt://keep',
      'silence-prompt://stop',
      'auto-record://stop',
      'recording-capture://sound-server',
      'recording-capture://audio',
    ]) {
      expect(host.listenerCount(event)).toBe(1);
    }
    expect(harness.capture.modes).toEqual(['mic']);
    // The stream is listened to before the capture is asked for.
    expect(harness.capture.listenersAtStart).toBe(1);
  });

  it('a capture paused before the page was up starts paused, and the tray says so', async () => {
    harness = new PillHarness({ backend: 'local' });
    harness.capture.answer = { paused: true };
    await harness.open();
    expect(harness.pill.recorder.isPaused.value).toBe(true);
    expect(harness.tray()).toEqual([{ isRecording: true, isPaused: true }]);
  });

  it('a capture that ended before the page was up is saved like any stopped recording', async () => {
    harness = new PillHarness({ backend: 'local' });
    harness.capture.answer = { ended: true };
    const held = harness.capture.holdStart();
    const opening = harness.open();
    await settle();
    // What the back end heard from the click to the stop, sent while the page attached.
    harness.capture.captureTo(3 * 44100, 6000);
    held.release();
    await opening;
    await settle();
    expect(harness.capture.stops).toBeGreaterThanOrEqual(1);
    expect(harness.phases()).toContain('uploading');
    const [call] = harness.finalizeCalls();
    expect(call).toMatchObject({ durationSeconds: 3 });
    expect(harness.audio.encoder.frames.reduce((a, b) => a + b, 0)).toBe(3 * 44100);
    // The tray never showed the capture recording.
    expect(harness.tray().every((t) => !t.isRecording)).toBe(true);
  });

  it.each([
    [14, false],
    [15, true],
  ])('an automatic capture of %s s that ended before the page was up is saved: %s', async (seconds, saved) => {
    harness = new PillHarness({ backend: 'local', query: { auto: '1' } });
    harness.capture.answer = { ended: true };
    const held = harness.capture.holdStart();
    const opening = harness.open();
    await settle();
    harness.capture.captureTo(seconds * 44100, 6000);
    held.release();
    await opening;
    await settle();
    expect(harness.finalizeCalls()).toHaveLength(saved ? 1 : 0);
    if (!saved) expect(harness.window.closed).toBe(true);
  });

  it.each([['both sources off', { sources: { mic: false, systemAudio: false } }]])(
    '%s: the window closes and the tray never shows a recording',
    async (_, setup) => {
      const { window } = await openPill(setup);
      expect(window.closed).toBe(true);
      expect(harness.tray()).toEqual([{ isRecording: false, isPaused: false }]);
      expect(harness.phases()).toEqual(['starting', 'closed']);
      // The capture that the window's opening started does not run on.
      expect(harness.capture.modes).toEqual([]);
      expect(harness.capture.stops).toBe(1);
    },
  );

  it('a capture that cannot start shows why, tells the tray at once and closes the pill', async () => {
    harness = new PillHarness();
    const reason = 'Could not start recording: the sound server is not running';
    harness.capture.failure = reason;
    await harness.open();
    expect(harness.tray()).toEqual([{ isRecording: false, isPaused: false }]);
    expect(harness.pill.startFailure.value).toBe(reason);
    expect(harness.pill.recorder.error.value).toBe(reason);
    expect(harness.host.listenerCount('recording-capture://audio')).toBe(0);
    expect(harness.capture.stops).toBe(1);
    expect(harness.window.closed).toBe(false);
    await vi.advanceTimersByTimeAsync(5000);
    expect(harness.window.closed).toBe(true);
    expect(harness.lastState().phase).toBe('closed');
  });

  it('unreadable preferences close the pill', async () => {
    harness = new PillHarness();
    harness.host.fail('plugin:store|get', 'store broken');
    await harness.open();
    expect(harness.window.closed).toBe(true);
  });
});

describe('broadcast', () => {
  it('follows every block and the one-second heartbeat, and sends "closed" once', async () => {
    await openPill();
    const before = harness.states().length;
    harness.capture.capture(
      'microphone',
      samples((i) => Math.round(20000 * Math.sin((2 * Math.PI * 5 * i) / 64)), 4096),
    );
    const state = harness.lastState();
    expect(harness.states().length).toBe(before + 1);
    expect(state).toEqual({
      bars: pillBars(harness.pill.recorder.frameLevels.value),
      durationSeconds: 0,
      isPaused: false,
      meetingId: null,
      localRecordingId: null,
      phase: 'recording',
    });
    expect(Math.max(...state.bars)).toBeGreaterThan(0);
    await vi.advanceTimersByTimeAsync(3000);
    expect(harness.states().length).toBeGreaterThanOrEqual(before + 4);
    await harness.pill.closePill();
    await vi.advanceTimersByTimeAsync(3000);
    expect(harness.phases().filter((p) => p === 'closed')).toHaveLength(1);
    expect(harness.lastState().phase).toBe('closed');
  });

  it('a failed send is ignored', async () => {
    harness = new PillHarness();
    harness.host.fail('plugin:event|emit', 'no bus');
    await harness.open();
    expect(harness.pill.phase.value).toBe('recording');
  });
});

describe('local recording id', () => {
  it('carries the id the back end gives for the start', async () => {
    await openPill({ backend: 'local', query: { forceNew: '1' } });
    expect(harness.host.argsOf('local_recording_id_for_start')).toEqual([{ createdAt: '2024-05-01T10:00:00.000Z', forceNew: true }]);
    await vi.advanceTimersByTimeAsync(1000);
    expect(harness.lastState().localRecordingId).toBe('id-for-2024-05-01T10:00:00.000Z');
  });

  it('uses the append target of the address without asking', async () => {
    await openPill({ backend: 'local', query: { localAppendId: '2024-04-30T09-00-00Z' } });
    expect(harness.host.argsOf('local_recording_id_for_start')).toEqual([]);
    expect(harness.pill.localRecordingId.value).toBe('2024-04-30T09-00-00Z');
  });

  it('falls back to the id of the start time when the back end fails', async () => {
    harness = new PillHarness({ backend: 'local' });
    harness.host.fail('local_recording_id_for_start', 'read vault: denied');
    await harness.open();
    expect(harness.pill.localRecordingId.value).toBe('2024-05-01T10-00-00Z');
    expect(harness.errors).toContainEqual(['Failed to resolve local recording id; using new-recording id', 'read vault: denied']);
  });

  it('is null with the cloud backend', async () => {
    await openPill();
    expect(harness.pill.localRecordingId.value).toBeNull();
    expect(harness.host.argsOf('local_recording_id_for_start')).toEqual([]);
  });

  it('a late answer for an older start never overwrites a newer one', async () => {
    harness = new PillHarness({ backend: 'local' });
    const answers = [deferred<string>(), deferred<string>()];
    let asked = 0;
    harness.host.handle('local_recording_id_for_start', () => answers[asked++].promise);
    harness.finalizeAnswers.push(() => Promise.reject('stt failed'));
    await harness.open();
    await harness.record(3);
    await harness.send('tray://stop-recording');
    expect(harness.pill.phase.value).toBe('failed');
    await harness.pill.continueRecording();
    answers[1].resolve('new-id');
    await settle();
    answers[0].resolve('old-id');
    await settle();
    expect(harness.pill.localRecordingId.value).toBe('new-id');
  });
});

describe('the audio handed over while it is recorded', () => {
  it('reaches the back end every 2 s in pieces that join without a gap, with what the finalize needs', async () => {
    await openPill({ backend: 'local', query: { localAppendId: 'rec-0', meetingId: '42' } });
    await harness.record(7);
    const pieces = harness.draftPieces;
    expect(pieces.length).toBe(3);
    let next = 0;
    for (const piece of pieces) {
      expect(piece.offset).toBe(next);
      expect(piece.bytes).toBeGreaterThan(0);
      next += piece.bytes;
    }
    // One byte a block from the fake encoder: all blocks up to the last hand-over, none twice.
    expect(next).toBeGreaterThanOrEqual(60);
    // Each names the timeline frame its audio reaches: the end of its last block.
    expect(pieces.map((piece) => piece.capturedFrames)).toEqual(pieces.map((piece) => (piece.offset + piece.bytes) * 4096));
    expect(pieces.at(-1)!.draft).toEqual({
      startedAt: '2024-05-01T10:00:00.000Z',
      recordingStartedAt: '2024-05-01T10:00:00.000Z',
      title: expect.any(String),
      backend: 'local',
      durationSeconds: expect.any(Number),
      forceNew: false,
      meetingId: 42,
      appendTo: 'rec-0',
    });
    expect(pieces.at(-1)!.draft.durationSeconds).toBeGreaterThanOrEqual(5);
    // A stop hands the whole audio to the finalize; the draft's hand-over ends with the capture.
    await harness.send('tray://stop-recording');
    const handedOver = pieces.length;
    await vi.advanceTimersByTimeAsync(6000);
    expect(pieces.length).toBe(handedOver);
  });

  it('what the back end sent while the page attached is in the first hand-over', async () => {
    harness = new PillHarness({ backend: 'local' });
    const held = harness.capture.holdStart();
    const opening = harness.open();
    await settle();
    harness.capture.captureTo(5 * 4096, 6000);
    held.release();
    await opening;
    await vi.advanceTimersByTimeAsync(2000);
    expect(harness.draftPieces[0]).toMatchObject({ offset: 0, bytes: 5, capturedFrames: 5 * 4096 });
  });

  it('a page that goes away mid-recording hands over at once what the last hand-over did not carry', async () => {
    await openPill({ backend: 'local' });
    await harness.record(3.5);
    const pieces = harness.draftPieces;
    expect(pieces.length).toBe(1);
    window.dispatchEvent(new Event('pagehide'));
    await settle();
    expect(pieces.length).toBe(2);
    expect(pieces[1].offset).toBe(pieces[0].bytes);
    expect(pieces[1].bytes).toBeGreaterThan(0);
    expect(pieces[1].capturedFrames).toBe((pieces[1].offset + pieces[1].bytes) * 4096);
    // Nothing more after it; and a page that goes after a stop has nothing left to hand over.
    await vi.advanceTimersByTimeAsync(4000);
    expect(pieces.length).toBe(2);
    window.dispatchEvent(new Event('pagehide'));
    await settle();
    expect(pieces.length).toBe(2);
  });

  it('a page that goes away during a hand-over sends the bytes of both from the same offset', async () => {
    await openPill({ backend: 'local' });
    const answer = deferred<number>();
    const tried: { offset: number; bytes: number }[] = [];
    harness.host.handle('append_recording_draft', ({ offset, audio }: { offset: number; audio: ArrayLike<number> }) => {
      tried.push({ offset, bytes: audio.length });
      return tried.length === 1 ? answer.promise : offset + audio.length;
    });
    await harness.record(2.5);
    expect(tried.length).toBe(1);
    await harness.record(0.5);
    window.dispatchEvent(new Event('pagehide'));
    await settle();
    expect(tried.length).toBe(2);
    expect(tried[1].offset).toBe(0);
    expect(tried[1].bytes).toBeGreaterThan(tried[0].bytes);
    answer.resolve(tried[0].bytes);
  });

  it('a failed hand-over keeps its bytes for the next', async () => {
    await openPill({ backend: 'local' });
    let refuse = true;
    const tried: number[] = [];
    harness.host.handle('append_recording_draft', ({ offset, audio }: { offset: number; audio: ArrayLike<number> }) => {
      tried.push(offset);
      if (refuse) throw new Error('disk full');
      return offset + audio.length;
    });
    await harness.record(2.5);
    refuse = false;
    await harness.record(2);
    expect(tried).toEqual([0, 0]);
    expect(harness.errors.some(([text]) => String(text).startsWith('Failed to hand recorded audio'))).toBe(true);
  });
});

describe('a disk without room', () => {
  it('says while recording that the disk is full and how much room it needs, and takes it back', async () => {
    await openPill({ backend: 'local' });
    await harness.record(3);
    expect(harness.pill.diskFullText.value).toBeNull();
    await harness.send('recorder://disk-full', { full: true, heldBytes: 3 * 1024 * 1024 + 1, limitReached: false, error: 'No space left on device' });
    expect(harness.pill.diskFullText.value).toBe(
      'The disk is full: free at least 4 MB. The recording goes on in memory and is written to the disk by itself as soon as there is room.',
    );
    expect(harness.pill.phase.value).toBe('recording');
    await harness.send('recorder://disk-full', { full: true, heldBytes: 1024 ** 3, limitReached: true, error: 'No space left on device' });
    expect(harness.pill.diskFullText.value).toMatch(/^The disk is still full and 1024 MB of the recording are held in memory, the most it holds/);
    // Anything else than the back end's own payload changes nothing.
    await harness.send('recorder://disk-full', 'full');
    expect(harness.pill.diskFullText.value).toMatch(/^The disk is still full/);
    await harness.send('recorder://disk-full', { full: false, heldBytes: 0, limitReached: false, error: '' });
    expect(harness.pill.diskFullText.value).toBeNull();
  });

  it('closes a failed pill once the back end saved its recording, and only for its own recording', async () => {
    await openPill({ backend: 'local' });
    harness.finalizeAnswers.push(() => Promise.reject('write tmp: No space left on device; the recording is kept in memory'));
    await harness.record(3);
    await harness.send('tray://stop-recording');
    expect(harness.pill.phase.value).toBe('failed');
    await harness.send('recorder://disk-full', { full: false, saved: '2024-05-01T09:00:00.000Z' });
    expect(harness.window.closed).toBe(false);
    await harness.send('recorder://disk-full', { full: false, saved: '2024-05-01T10:00:00.000Z' });
    expect(harness.window.closed).toBe(true);
  });
});

describe('stop and finalize', () => {
  it('a page that stood still loses nothing: the streams it missed meanwhile come after it', async () => {
    await openPill({ backend: 'local' });
    await harness.record(3);
    // The page was stopped for 10 s; the back end captured on and sends it all at once.
    harness.capture.holding = true;
    await harness.record(10);
    expect(harness.lastState().durationSeconds).toBe(3);
    harness.capture.deliverHeld();
    await harness.record(3);
    expect(harness.lastState().durationSeconds).toBe(16);
    await harness.send('tray://stop-recording');
    const [call] = harness.finalizeCalls();
    expect(call.durationSeconds).toBe(16);
    expect(harness.audio.encoder.frames.reduce((a, b) => a + b, 0)).toBe(16 * 44100);
  });

  it('a stop waits up to 3 s for the last samples, then saves what came and logs what did not', async () => {
    await openPill({ backend: 'local' });
    await harness.record(3);
    harness.capture.holding = true;
    await harness.record(1);
    await harness.send('tray://stop-recording');
    expect(harness.finalizeCalls()).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(3000);
    const [call] = harness.finalizeCalls();
    expect(call.durationSeconds).toBe(3);
    // The program's log has it: in the desktop host the page's console reaches none.
    expect(harness.host.argsOf('log_page_message')).toContainEqual({
      level: 'error',
      message: "Recorder: the capture's last 1.00 s did not arrive within 3 s of the stop",
    });
  });

  it('a page loaded in place of one lost mid-recording goes on with its recording', async () => {
    harness = new PillHarness({ backend: 'local', query: { localAppendId: 'rec-0' } });
    const lost = new Uint8Array([0xff, 0xfb, 1, 2, 3]);
    // The capture runs on: this page's streams begin where the lost page's last piece ended.
    const from = 58 * 44100;
    harness.capture.answer = { startedAtMs: Date.parse('2024-05-01T09:59:00.000Z'), from };
    harness.host.handle('take_lost_recording', () => ({
      startedAt: '2024-05-01T09:59:00.000Z',
      recordingStartedAt: '2024-05-01T09:59:00.000Z',
      title: 'T',
      backend: 'local',
      durationSeconds: 58,
      appendTo: 'rec-0',
      forceNew: false,
      audio: btoa(String.fromCharCode(...lost)),
    }));
    await harness.open();
    // The back end sends again a stretch from before `from`: it is not recorded twice.
    harness.capture.capture('microphone', samples(100, 4096), from - 1000);
    await harness.record(2);
    // Its own draft belongs to the same recording, and says how far its audio reaches; it is a
    // draft of its own (the lost page's is kept as it was), after the lost one.
    expect(harness.draftPieces.at(-1)?.draft.recordingStartedAt).toBe('2024-05-01T09:59:00.000Z');
    expect(harness.draftPieces.at(-1)?.draft.startedAt).toBe('2024-05-01T10:00:00.000Z');
    expect(harness.draftPieces.at(-1)?.capturedFrames).toBeGreaterThan(from);
    await harness.send('tray://stop-recording');
    const calls = harness.finalizeCalls();
    expect(calls).toHaveLength(1);
    expect(calls[0]).toMatchObject({ createdAt: '2024-05-01T09:59:00.000Z', durationSeconds: 60, appendTo: 'rec-0' });
    const audio = Array.from(calls[0].audio as ArrayLike<number>);
    expect(audio.slice(0, lost.length)).toEqual([...lost]);
    expect(audio.length).toBeGreaterThan(lost.length);
  });

  it('a manual recording of 2 s is saved and the pill closes 1.5 s after the success', async () => {
    await openPill({ backend: 'local', query: { localAppendId: 'rec-0' } });
    await harness.record(2);
    await harness.send('tray://stop-recording');
    expect(harness.pill.phase.value).toBe('success');
    const [call] = harness.finalizeCalls();
    expect(call).toMatchObject({ createdAt: '2024-05-01T10:00:00.000Z', durationSeconds: 2, appendTo: 'rec-0', forceNew: false });
    expect((call.audio as Uint8Array).length).toBeGreaterThan(0);
    expect(harness.tray().at(-1)).toEqual({ isRecording: false, isPaused: false });
    await vi.advanceTimersByTimeAsync(1499);
    expect(harness.window.closed).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(harness.window.closed).toBe(true);
    expect(harness.lastState().phase).toBe('closed');
  });

  it('two stop requests in quick succession finalize once', async () => {
    await openPill({ backend: 'local' });
    await harness.record(20);
    harness.host.send('tray://stop-recording', null);
    harness.host.send('silence-prompt://stop', null);
    harness.host.send('auto-record://stop', null);
    await settle();
    expect(harness.finalizeCalls()).toHaveLength(1);
  });

  it.each([
    [14, false],
    [15, true],
  ])('an automatic recording stopped after %s s is saved: %s', async (seconds, saved) => {
    await openPill({ backend: 'local', query: { auto: '1' } });
    await harness.record(seconds);
    const before = harness.states().length;
    await harness.send('auto-record://stop');
    expect(harness.finalizeCalls()).toHaveLength(saved ? 1 : 0);
    // A dropped capture takes its draft (handed over since its second second) with it.
    expect(harness.draftPieces.length).toBeGreaterThan(0);
    expect(harness.host.argsOf('discard_recording_draft')).toEqual(saved ? [] : [{ startedAt: '2024-05-01T10:00:00.000Z' }]);
    if (!saved) {
      expect(harness.window.closed).toBe(true);
      expect(harness.tray().at(-1)).toEqual({ isRecording: false, isPaused: false });
      // Between the stop and the close the phase stays "starting".
      const between = harness.phases().slice(before);
      expect(between.at(-1)).toBe('closed');
      expect(between.length).toBeGreaterThan(1);
      expect(between.slice(0, -1).every((phase) => phase === 'starting')).toBe(true);
    } else {
      expect(harness.phases().slice(before)).toContain('uploading');
    }
  });

  it('a stop while the page attaches ends the capture and saves what was heard; the tray never shows it recording', async () => {
    harness = new PillHarness({ backend: 'local' });
    const held = harness.capture.holdStart();
    const opening = harness.open();
    await settle();
    harness.capture.captureTo(44100, 6000);
    await harness.send('tray://stop-recording');
    held.release();
    await opening;
    await settle();
    expect(harness.capture.stops).toBe(1);
    expect(harness.finalizeCalls()).toHaveLength(1);
    expect(harness.finalizeCalls()[0]).toMatchObject({ durationSeconds: 1 });
    expect(harness.tray().every((t) => !t.isRecording)).toBe(true);
  });

  it('a tray stop before the page asked for the capture saves what the capture heard', async () => {
    harness = new PillHarness({ backend: 'local' });
    const lost = deferred<null>();
    harness.host.handle('take_lost_recording', () => lost.promise);
    const opening = harness.open();
    await settle();
    expect(harness.host.listenerCount('tray://stop-recording')).toBe(1);
    expect(harness.capture.modes).toEqual([]);
    // The back end ended its capture at the tray's stop; the page attaches to it afterwards.
    harness.capture.answer = { ended: true };
    await harness.send('tray://stop-recording');
    const held = harness.capture.holdStart();
    lost.resolve(null);
    await settle();
    expect(harness.capture.modes).toEqual(['mic']);
    harness.capture.captureTo(2 * 44100, 6000);
    held.release();
    await opening;
    await settle();
    expect(harness.finalizeCalls()).toHaveLength(1);
    expect(harness.finalizeCalls()[0]).toMatchObject({ durationSeconds: 2 });
    expect(harness.tray().every((t) => !t.isRecording)).toBe(true);
  });

  it('without an audio block the recording is empty and nothing is saved', async () => {
    await openPill({ backend: 'local' });
    // The fake encoder writes a flush byte; the real one writes nothing for no input.
    harness.audio.encoder.flush = () => new Uint8Array(0);
    await harness.send('tray://stop-recording');
    expect(harness.finalizeCalls()).toEqual([]);
    expect(harness.window.closed).toBe(true);
  });

  it('a cloud upload that takes over 120 s fails; retry waits for the first attempt, then sends again', async () => {
    await openPill({ query: { meetingId: '12' } });
    const slow = deferred<unknown>();
    harness.finalizeAnswers.push(() => slow.promise);
    await harness.record(3);
    await harness.send('tray://stop-recording');
    expect(harness.pill.phase.value).toBe('uploading');
    await vi.advanceTimersByTimeAsync(119_999);
    expect(harness.pill.phase.value).toBe('uploading');
    await vi.advanceTimersByTimeAsync(1);
    expect(harness.pill.phase.value).toBe('failed');
    expect(harness.errors.some((e) => e[0] === 'Finalize failed:' && String(e[1]).includes('Operation timed out'))).toBe(true);
    expect(harness.pill.failureText.value).toBe('Operation timed out');
    await harness.pill.runFinalize();
    expect(harness.presignCalls()).toHaveLength(1);
    // The late success of the first attempt changes nothing in the pill.
    slow.resolve(undefined);
    await settle();
    expect(harness.pill.phase.value).toBe('failed');
    await harness.pill.runFinalize();
    expect(harness.presignCalls()).toHaveLength(2);
    expect(harness.pill.phase.value).toBe('success');
  });

  it('the local back end may take as long as the transcription needs', async () => {
    await openPill({ backend: 'local' });
    const transcription = deferred<unknown>();
    harness.finalizeAnswers.push(() => transcription.promise);
    await harness.record(3);
    await harness.send('tray://stop-recording');
    await vi.advanceTimersByTimeAsync(30 * 60 * 1000);
    expect(harness.pill.phase.value).toBe('uploading');
    transcription.resolve(undefined);
    await settle();
    expect(harness.pill.phase.value).toBe('success');
    expect(harness.finalizeCalls()).toHaveLength(1);
  });

  it('a failed finalize offers retry, and the retry succeeds', async () => {
    await openPill({ backend: 'local' });
    harness.finalizeAnswers.push(() => Promise.reject('morva-stt failed: crashed'));
    await harness.record(4);
    await harness.send('tray://stop-recording');
    expect(harness.pill.phase.value).toBe('failed');
    expect(harness.errors).toContainEqual(['Finalize failed:', 'morva-stt failed: crashed']);
    // The failed mark says why, as the back end said it.
    expect(harness.pill.failureText.value).toBe('morva-stt failed: crashed');
    expect(harness.tray().at(-1)).toEqual({ isRecording: false, isPaused: false });
    // Stops are ignored while the choice waits.
    await harness.send('tray://stop-recording');
    expect(harness.finalizeCalls()).toHaveLength(1);
    await harness.pill.runFinalize();
    expect(harness.pill.phase.value).toBe('success');
    const [first, second] = harness.finalizeCalls();
    expect(second.audio).toEqual(first.audio);
  });

  it('continue after a failure joins both captures into one recording', async () => {
    await openPill({ backend: 'local', query: { localAppendId: 'rec-0' } });
    harness.finalizeAnswers.push(() => Promise.reject('disk full'));
    await harness.record(10);
    await harness.send('tray://stop-recording');
    const firstAudio = [...(harness.finalizeCalls()[0].audio as Uint8Array)];
    await vi.advanceTimersByTimeAsync(60_000);
    await harness.pill.continueRecording();
    expect(harness.pill.phase.value).toBe('recording');
    expect(harness.tray().at(-1)).toEqual({ isRecording: true, isPaused: false });
    await harness.record(5);
    const stoppedAt = new Date(Date.now()).toISOString();
    await harness.send('tray://stop-recording');
    const second = harness.finalizeCalls()[1];
    const audio = [...(second.audio as Uint8Array)];
    expect(audio.slice(0, firstAudio.length)).toEqual(firstAudio);
    expect(audio.length).toBeGreaterThan(firstAudio.length);
    expect(second).toMatchObject({ createdAt: '2024-05-01T10:00:00.000Z', durationSeconds: 15, appendTo: 'rec-0' });
    expect(harness.pill.phase.value).toBe('success');
    expect(stoppedAt).toBe('2024-05-01T10:01:15.000Z');
  });

  it('an automatic recording continued and stopped within 15 s is dropped with the kept audio', async () => {
    await openPill({ backend: 'local', query: { auto: '1' } });
    harness.finalizeAnswers.push(() => Promise.reject('disk full'));
    await harness.record(20);
    await harness.send('auto-record://stop');
    await harness.pill.continueRecording();
    await harness.record(5);
    await harness.send('auto-record://stop');
    expect(harness.finalizeCalls()).toHaveLength(1);
    expect(harness.window.closed).toBe(true);
  });

  it('discard after a failed cloud upload removes the buffered copy and closes', async () => {
    await openPill();
    harness.finalizeAnswers.push(async () => ({ status: 500, data: { error: 'upstream down' } }));
    await harness.record(3);
    await harness.send('tray://stop-recording');
    expect(harness.pill.phase.value).toBe('failed');
    expect(harness.host.argsOf('buffer_pending_audio')).toHaveLength(1);
    await harness.pill.discardRecording();
    expect(harness.host.argsOf('discard_pending_audio')).toEqual([{ createdAt: '2024-05-01T10:00:00.000Z' }]);
    expect(harness.window.closed).toBe(true);
  });

  it('a failed discard is logged and the pill closes anyway', async () => {
    await openPill({ backend: 'local' });
    harness.finalizeAnswers.push(() => Promise.reject('x'));
    harness.host.fail('discard_pending_audio', 'gone');
    await harness.record(3);
    await harness.send('tray://stop-recording');
    await harness.pill.discardRecording();
    expect(harness.errors).toContainEqual(['Failed to discard buffered audio', 'gone']);
    expect(harness.window.closed).toBe(true);
  });

  it('the library uploading the buffered copy closes a failed pill, and only a failed one', async () => {
    await openPill();
    await harness.send('pending-upload://succeeded');
    expect(harness.window.closed).toBe(false);
    harness.finalizeAnswers.push(async () => ({ status: 500, data: null }));
    await harness.record(3);
    await harness.send('tray://stop-recording');
    await harness.send('pending-upload://succeeded');
    expect(harness.window.closed).toBe(true);
  });

  it('a cloud success adopts the service meeting id', async () => {
    await openPill();
    await harness.record(3);
    await harness.send('tray://stop-recording');
    expect(harness.pill.meetingId.value).toBe(555);
    expect(harness.lastState()).toMatchObject({ phase: 'success', meetingId: 555 });
  });

  it('the broadcasts carry "uploading" from the stop request on', async () => {
    await openPill({ backend: 'local' });
    const slow = deferred<unknown>();
    harness.finalizeAnswers.push(() => slow.promise);
    await harness.record(3);
    const before = harness.states().length;
    await harness.send('tray://stop-recording');
    await vi.advanceTimersByTimeAsync(2000);
    expect(new Set(harness.phases().slice(before))).toEqual(new Set(['uploading']));
    slow.resolve(undefined);
  });
});

describe('pause and resume', () => {
  it('tells the tray, and a pause after the stop does not bring the recording back', async () => {
    await openPill({ backend: 'local' });
    await harness.send('tray://pause-recording');
    expect(harness.pill.recorder.isPaused.value).toBe(true);
    await harness.send('tray://resume-recording');
    expect(harness.tray().slice(1)).toEqual([
      { isRecording: true, isPaused: true },
      { isRecording: true, isPaused: false },
    ]);
    const slow = deferred<unknown>();
    harness.finalizeAnswers.push(() => slow.promise);
    await harness.record(2);
    await harness.send('tray://stop-recording');
    await harness.send('tray://pause-recording');
    expect(harness.tray().at(-1)).toEqual({ isRecording: false, isPaused: false });
    slow.resolve(undefined);
  });
});

describe('silence watch', () => {
  const silentFor = async (ms: number) => vi.advanceTimersByTimeAsync(ms);

  it('asks after ten silent minutes and stops and saves after another minute', async () => {
    await openPill({ backend: 'local' });
    await silentFor(599_000);
    expect(harness.host.argsOf('show_silence_prompt')).toEqual([]);
    await silentFor(1_000);
    expect(harness.host.argsOf('show_silence_prompt')).toEqual([undefined]);
    await silentFor(59_000);
    expect(harness.finalizeCalls()).toHaveLength(0);
    harness.capture.captureTo(4096, 0); // a silent block keeps the recording from being empty
    await silentFor(1_000);
    expect(harness.host.argsOf('dismiss_silence_prompt')).toHaveLength(1);
    expect(harness.finalizeCalls()).toHaveLength(1);
  });

  it('sound before the minute is over withdraws the prompt', async () => {
    await openPill({ backend: 'local' });
    await silentFor(600_000);
    await silentFor(10_000);
    harness.capture.captureTo(4096, 16383);
    await silentFor(1_000);
    expect(harness.host.argsOf('dismiss_silence_prompt')).toHaveLength(1);
    await silentFor(120_000);
    expect(harness.finalizeCalls()).toHaveLength(0);
  });

  it('pausing withdraws the prompt; resuming restarts the count', async () => {
    await openPill({ backend: 'local' });
    await silentFor(600_000);
    await harness.send('tray://pause-recording');
    await silentFor(1_000);
    expect(harness.host.argsOf('dismiss_silence_prompt')).toHaveLength(1);
    await silentFor(3_600_000);
    expect(harness.host.argsOf('show_silence_prompt')).toHaveLength(1);
    await harness.send('tray://resume-recording');
    await silentFor(599_000);
    expect(harness.host.argsOf('show_silence_prompt')).toHaveLength(1);
    await silentFor(1_000);
    expect(harness.host.argsOf('show_silence_prompt')).toHaveLength(2);
  });

  it('"keep" counts ten minutes again', async () => {
    await openPill({ backend: 'local' });
    await silentFor(605_000);
    await harness.send('silence-prompt://keep');
    await silentFor(599_000);
    expect(harness.host.argsOf('show_silence_prompt')).toHaveLength(1);
    await silentFor(1_000);
    expect(harness.host.argsOf('show_silence_prompt')).toHaveLength(2);
    expect(harness.finalizeCalls()).toHaveLength(0);
  });

  it('names the cloud meeting in the prompt', async () => {
    await openPill({ query: { meetingId: '77' } });
    await silentFor(600_000);
    expect(harness.host.argsOf('show_silence_prompt')).toEqual([{ subtitle: 'Design review' }]);
  });

  it('never asks with silence detection off', async () => {
    await openPill({ backend: 'local', silenceDetection: false });
    await silentFor(3_600_000);
    expect(harness.host.argsOf('show_silence_prompt')).toEqual([]);
  });
});

describe('visibility, library and drag', () => {
  it('hides the pill and lets clicks through while the library shows', async () => {
    await openPill({ query: { pillHidden: '1' } });
    expect(harness.pill.pillHidden.value).toBe(true);
    expect(harness.window.calls[0]).toBe('ignore true');
    await harness.send('recorder://pill-visible', true);
    expect(harness.pill.pillHidden.value).toBe(false);
    await harness.send('recorder://pill-visible', false);
    expect(harness.pill.pillHidden.value).toBe(true);
    expect(harness.window.calls.filter((c) => c.startsWith('ignore'))).toEqual(['ignore true', 'ignore false', 'ignore true']);
    expect(harness.pill.phase.value).toBe('recording');
  });

  it('a click opens the library and reveals the recording', async () => {
    await openPill();
    await harness.pill.openMeetingsWindow();
    expect(harness.host.argsOf('create_library_window')).toHaveLength(1);
    expect(harness.host.emitted.map((e) => e.event)).toContain('recording://reveal');
    harness.host.fail('create_library_window', 'no display');
    await harness.pill.openMeetingsWindow();
    expect(harness.errors).toContainEqual(['Failed to open meetings window', 'no display']);
  });

  it('hover opens the controls, but not while finalizing', async () => {
    await openPill({ backend: 'local' });
    harness.pill.expand();
    expect(harness.pill.expanded.value).toBe(true);
    const slow = deferred<unknown>();
    harness.finalizeAnswers.push(() => slow.promise);
    await harness.record(1);
    await harness.send('tray://stop-recording');
    expect(harness.pill.expanded.value).toBe(false);
    harness.pill.expand();
    expect(harness.pill.expanded.value).toBe(false);
    slow.resolve(undefined);
  });

  it('drags the window with the pointer, and a failed move ends the drag', async () => {
    await openPill();
    const handle = document.createElement('div');
    document.body.appendChild(handle);
    Object.assign(handle, { setPointerCapture: vi.fn(), releasePointerCapture: vi.fn(), hasPointerCapture: () => true });
    const pointer = (type: string, x: number, y: number, buttons = 1) =>
      Object.assign(new Event(type, { bubbles: true, cancelable: true }), {
        pointerId: 3,
        isPrimary: true,
        button: 0,
        buttons,
        screenX: x,
        screenY: y,
      });
    const down = pointer('pointerdown', 100, 200);
    Object.defineProperty(down, 'currentTarget', { value: handle });
    // Where the host has the window, whatever the page's own screenX says (0 in a browser).
    harness.window.at = { x: 1000, y: 300 };
    vi.spyOn(window, 'screenX', 'get').mockReturnValue(0);
    vi.spyOn(window, 'screenY', 'get').mockReturnValue(0);
    harness.pill.startDrag(down as unknown as PointerEvent);
    document.dispatchEvent(pointer('pointermove', 110, 190));
    document.dispatchEvent(pointer('pointermove', 130, 230, 0)); // button no longer held: ignored
    await settle();
    expect(harness.window.calls.filter((c) => c.startsWith('move'))).toEqual(['move 1010,290']);
    harness.window.failMove = true;
    document.dispatchEvent(pointer('pointermove', 120, 210));
    await settle();
    expect(harness.errors).toContainEqual(['Failed to move recorder window', 'cannot move']);
    harness.window.failMove = false;
    document.dispatchEvent(pointer('pointermove', 150, 250));
    await settle();
    expect(harness.window.calls.filter((c) => c.startsWith('move'))).toHaveLength(2);
    handle.remove();
  });
});

describe('automatic meeting attachment', () => {
  const startingAt = (minutes: number) => new Date(start + minutes * 60_000).toISOString();

  it.each([
    ['a meeting that started 30 minutes ago is attached', [{ id: 31, start_at: startingAt(-30) }], 31],
    ['one that starts in 10 minutes is not', [{ id: 32, start_at: startingAt(10) }], null],
    ['nothing without meetings', [], null],
  ])('%s', async (_, meetings, attached) => {
    harness = new PillHarness({ query: { auto: '1' } });
    harness.scheduled = meetings;
    await harness.open();
    expect(harness.pill.meetingId.value).toBe(attached);
    const [call] = harness.host.calls.filter((c) => String((c.args as { path?: string })?.path).startsWith('/meetings?'));
    expect(call.args).toMatchObject({
      path: '/meetings?startDate=2024-05-01T08%3A00%3A00.000Z&endDate=2024-05-01T12%3A00%3A00.000Z',
    });
  });

  it('a failed calendar lookup leaves the recording unattached', async () => {
    harness = new PillHarness({ query: { auto: '1' } });
    harness.host.fail('api_request', 'offline');
    await harness.open();
    expect(harness.pill.meetingId.value).toBeNull();
    expect(harness.errors).toContainEqual(['Auto-trigger calendar match failed; recording unattached', 'offline']);
  });

  it('the local backend looks nothing up', async () => {
    await openPill({ backend: 'local', query: { auto: '1' } });
    expect(harness.host.argsOf('api_request')).toEqual([]);
  });
});

describe('unmount', () => {
  it('withdraws a prompt that is out and releases the capture', async () => {
    await openPill({ backend: 'local' });
    await vi.advanceTimersByTimeAsync(600_000);
    harness.pill.unmount();
    await settle();
    expect(harness.host.argsOf('dismiss_silence_prompt')).toHaveLength(1);
    expect(harness.host.listenerCount()).toBe(0);
    // The capture ends with the page.
    expect(harness.capture.stops).toBe(1);
    const count = harness.states().length;
    await vi.advanceTimersByTimeAsync(5000);
    expect(harness.states()).toHaveLength(count);
  });
});
