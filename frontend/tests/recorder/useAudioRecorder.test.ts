import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { effectScope } from 'vue';
import { installFakeHost, removeFakeHost, type FakeHost } from '@/host/testing/fakeHost';
import { clearPlatformCapabilitiesCache } from '@/lib/usePlatformCapabilities';
import { noSourceMessage, stopWaitLimitMs, systemAudioUnsupportedMessage, useAudioRecorder } from '@/recorder/useAudioRecorder';
import { meterReadIntervalMs, useLevelMeter } from '@/recorder/useLevelMeter';
import { capabilities, captureAudioEvent, FakeCapture, fakeAudio, samples, type FakeAudio } from '../support/fakeAudio';
import { decodeMp3, hasFfmpeg, mp3Frames, toneStrength } from '../support/mp3';

let host: FakeHost;
let audio: FakeAudio;
let capture: FakeCapture;

const startedAtMs = Date.parse('2024-05-01T10:30:00.123Z');

beforeEach(() => {
  vi.useFakeTimers({ now: startedAtMs });
  clearPlatformCapabilitiesCache();
  host = installFakeHost('waveform');
  host.handle('platform_capabilities', () => capabilities(true));
  host.handle('log_page_message', () => null);
  capture = new FakeCapture(host);
  audio = fakeAudio();
});

afterEach(() => {
  removeFakeHost();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const recorderWith = () => useAudioRecorder(audio.env);
const encoder = () => audio.encoder;
const total = (frames: number[]) => frames.reduce((a, b) => a + b, 0);
// A ramp that tells every sample's place: sample i of the microphone stream is (i mod 30000).
const micRamp = (from: number, count: number) => samples((i) => (from + i) % 30000, count);

describe('start and sources', () => {
  it('stopping without a start hands back an empty MP3 blob and asks the back end nothing', async () => {
    const blob = await recorderWith().stopRecording();
    expect(blob.size).toBe(0);
    expect(blob.type).toBe('audio/mpeg');
    expect(host.argsOf('stop_recording_capture')).toHaveLength(0);
  });

  it.each([
    ['mic', 1, { microphone: true, system: false }],
    ['system', 1, { microphone: false, system: true }],
    ['mic_and_system', 2, { microphone: true, system: true }],
  ] as const)('%s: asks the capture for the mode, encodes %s channel(s) from its streams', async (mode, channels, streams) => {
    const recorder = recorderWith();
    await recorder.startRecording(mode);
    expect(host.argsOf('start_recording_capture')).toEqual([{ mode }]);
    expect(capture.listenersAtStart).toBe(1);
    expect(encoder().channels).toBe(channels);
    expect(capture.has).toEqual(streams);
    expect(recorder.isRecording.value).toBe(true);
    expect(recorder.startedAt.value).toBe('2024-05-01T10:30:00.123Z');
    capture.captureTo(3 * 4096, 1000, 2000);
    const blocks = encoder().blocks;
    expect(blocks).toHaveLength(mode === 'mic' ? 3 : 2); // the system stream lags one sample behind its last frame
    if (mode === 'mic') expect(blocks[0]).toEqual({ left: samples(1000, 4096), right: undefined });
    if (mode === 'system') expect(blocks[0]).toEqual({ left: samples(2000, 4096), right: undefined });
    if (mode === 'mic_and_system') expect(blocks[0]).toEqual({ left: samples(1000, 4096), right: samples(2000, 4096) });
    const blob = await recorder.stopRecording();
    expect(host.argsOf('stop_recording_capture')).toEqual([{}]);
    // Without the microphone the timeline ends where the system stream's last sample does.
    const systemSamples = Math.round((3 * 4096 * 160) / 441);
    expect(total(encoder().frames)).toBe(mode === 'system' ? Math.round((systemSamples * 441) / 160) : 3 * 4096);
    expect(encoder().flushed).toBe(true);
    expect(blob.size).toBe(encoder().blocks.length + 1);
    expect(host.listenerCount(captureAudioEvent)).toBe(0);
    expect(recorder.isRecording.value).toBe(false);
  });

  it('the sources are those the capture has, whatever the page wished', async () => {
    capture.answer = { system: false };
    const recorder = recorderWith();
    await recorder.startRecording('mic_and_system');
    expect(encoder().channels).toBe(1);
  });

  it.each([
    ['the platform lacks system audio', () => host.handle('platform_capabilities', () => capabilities(false)), systemAudioUnsupportedMessage, null],
    [
      'the capture cannot start',
      () => (capture.failure = 'Could not start recording: the sound server is not running'),
      'Could not start recording: the sound server is not running',
      'same',
    ],
    ['the capture has no source', () => (capture.answer = { microphone: false, system: false }), noSourceMessage, 'same'],
  ])('a start fails when %s, and nothing is left listening', async (_, prepare, message, error) => {
    prepare();
    const recorder = recorderWith();
    await expect(recorder.startRecording('mic_and_system')).rejects.toThrow(message);
    expect(recorder.error.value).toBe(error === 'same' ? message : null);
    expect(recorder.isRecording.value).toBe(false);
    expect(host.listenerCount(captureAudioEvent)).toBe(0);
  });

  it('outside the desktop host system audio is unsupported', async () => {
    removeFakeHost();
    const recorder = recorderWith();
    await expect(recorder.startRecording('system')).rejects.toThrow(systemAudioUnsupportedMessage);
    expect(recorder.systemAudioSupported.value).toBe(false);
  });
});

describe('the streams into blocks', () => {
  // However the back end cuts its stream into events, the blocks are the same.
  it.each([
    ['one sample', [1]],
    ['odd sizes', [1, 4095, 2, 333, 7000, 13]],
    ['a block and a bit', [4097]],
    ['whole blocks', [4096]],
    ['large', [20000]],
  ])('a stream in chunks of %s gives the same blocks', async (_, sizes) => {
    const recorder = recorderWith();
    await recorder.startRecording('mic');
    const length = 5 * 4096 + 100;
    let at = 0;
    for (let k = 0; at < length; k++) {
      const size = Math.min(sizes[k % sizes.length], length - at);
      capture.capture('microphone', micRamp(at, size));
      at += size;
    }
    await recorder.stopRecording();
    expect(encoder().frames).toEqual([4096, 4096, 4096, 4096, 4096, 100]);
    expect(encoder().channel('left')).toEqual(micRamp(0, length));
  });

  it('chunks that come before the start is answered wait, and take their place from `from` on', async () => {
    const from = 10 * 44100;
    capture.answer = { from };
    const held = capture.holdStart();
    const recorder = recorderWith();
    const starting = recorder.startRecording('mic');
    await vi.advanceTimersByTimeAsync(0);
    // Sent again from before `from` (the lost page had it), then new.
    capture.capture('microphone', micRamp(from - 500, 3000), from - 500);
    held.release();
    await starting;
    capture.capture('microphone', micRamp(from + 2500, 6000), from + 2500);
    expect(recorder.durationSeconds.value).toBe(0);
    await recorder.stopRecording();
    expect(encoder().channel('left')).toEqual(micRamp(from, 8500));
  });

  it('an overlap sent again after an attach is dropped; a hole is silence, logged', async () => {
    const recorder = recorderWith();
    await recorder.startRecording('mic');
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    capture.capture('microphone', micRamp(0, 5000), 0);
    capture.capture('microphone', micRamp(3000, 4000), 3000);
    capture.capture('microphone', micRamp(8000, 192), 8000);
    await recorder.stopRecording();
    const left = encoder().channel('left');
    expect(left.length).toBe(8192);
    expect(left.subarray(0, 7000)).toEqual(micRamp(0, 7000));
    expect(left.subarray(7000, 8000)).toEqual(new Int16Array(1000));
    expect(left.subarray(8000)).toEqual(micRamp(8000, 192));
    expect(errors).toHaveBeenCalledWith('Recorder: microphone missing for 0.02 s at 00:00; silent there');
  });

  it('a system stream that lags more than a second is made up with silence, and what comes of it later is dropped', async () => {
    const recorder = recorderWith();
    await recorder.startRecording('mic_and_system');
    vi.spyOn(console, 'error').mockImplementation(() => {});
    capture.capture('microphone', samples(1000, 44100 + 2 * 4096));
    // Nothing of the system stream yet: the first two blocks wait until the lag passes a second.
    expect(encoder().blocks.length).toBe(2);
    expect(encoder().blocks[0].right).toEqual(new Int16Array(4096));
    capture.captureTo(44100 + 2 * 4096, 1000, 3000);
    await recorder.stopRecording();
    expect(total(encoder().frames)).toBe(44100 + 2 * 4096);
    // The channels stay in step: the system sound of a block's time is in that block.
    const right = encoder().channel('right');
    expect(right[8191]).toBe(0);
    expect(right[right.length - 10]).toBe(3000);
    expect(host.argsOf('log_page_message')).toContainEqual({
      level: 'error',
      message: expect.stringMatching(/^Recorder: system audio missing for 0\.\d\d s at 00:00; silent there$/),
    });
  });
});

describe('the system channel keeps its time', () => {
  it('upsamples between neighbours at each frame, across block seams', async () => {
    const recorder = recorderWith();
    await recorder.startRecording('mic_and_system');
    // A ramp of 441 per system sample: at 44.1 kHz each frame rises by exactly 160.
    const systemLength = 8000;
    capture.capture(
      'system',
      samples((i) => i * 4, systemLength),
    );
    capture.capture('microphone', samples(0, 3 * 4096));
    await recorder.stopRecording();
    const right = encoder().channel('right');
    for (let t = 0; t < right.length; t++) {
      const position = (t * 160) / 441;
      const i = Math.floor(position);
      const expected = i + 1 < systemLength ? Math.floor(4 * position + 0.5) : 4 * (systemLength - 1);
      if (right[t] !== expected) throw new Error(`frame ${t}: ${right[t]} instead of ${expected}`);
    }
  });
});

describe('stop', () => {
  it('waits for the samples the stop names, encodes them, the last block short', async () => {
    const recorder = recorderWith();
    await recorder.startRecording('mic_and_system');
    capture.captureTo(2 * 4096, 100, 200);
    capture.holding = true;
    capture.captureTo(2 * 4096 + 1000, 100, 200);
    let blob: Blob | null = null;
    const stopping = recorder.stopRecording().then((b) => (blob = b));
    await vi.advanceTimersByTimeAsync(1000);
    expect(blob).toBeNull();
    expect(recorder.isRecording.value).toBe(false);
    capture.deliverHeld();
    await stopping;
    expect(encoder().frames).toEqual([4096, 4096, 1000]);
    expect(encoder().blocks[2].right).toEqual(samples(200, 1000));
    expect(recorder.durationSeconds.value).toBe(0);
    expect(recorder.capturedSeconds()).toBeCloseTo((2 * 4096 + 1000) / 44100, 6);
  });

  it('gives up on samples that do not come within 3 s, and logs it', async () => {
    const recorder = recorderWith();
    await recorder.startRecording('mic');
    capture.captureTo(4096, 100);
    capture.holding = true;
    capture.captureTo(4096 + 44100, 100);
    const stopping = recorder.stopRecording();
    await vi.advanceTimersByTimeAsync(stopWaitLimitMs);
    await stopping;
    expect(total(encoder().frames)).toBe(4096);
    expect(host.argsOf('log_page_message')).toContainEqual({
      level: 'error',
      message: "Recorder: the capture's last 1.00 s did not arrive within 3 s of the stop",
    });
  });

  it('a stop during the start waits for it and ends the capture it attached to', async () => {
    const held = capture.holdStart();
    const recorder = recorderWith();
    const starting = recorder.startRecording('mic');
    await vi.advanceTimersByTimeAsync(0);
    capture.captureTo(5000, 100);
    const stopping = recorder.stopRecording();
    held.release();
    await starting;
    const blob = await stopping;
    expect(blob.size).toBeGreaterThan(0);
    expect(total(encoder().frames)).toBe(5000);
    expect(capture.stops).toBe(1);
  });

  it('a capture that had ended when the page attached is taken to its end', async () => {
    capture.answer = { ended: true };
    const held = capture.holdStart();
    const recorder = recorderWith();
    const starting = recorder.startRecording('mic');
    await vi.advanceTimersByTimeAsync(0);
    capture.captureTo(2 * 44100, 100);
    held.release();
    await starting;
    expect(recorder.captureEnded.value).toBe(true);
    expect(recorder.isRecording.value).toBe(false);
    await recorder.endCapture();
    expect(recorder.durationSeconds.value).toBe(2);
    const blob = await recorder.stopRecording();
    expect(blob.size).toBeGreaterThan(0);
    expect(total(encoder().frames)).toBe(2 * 44100);
  });

  it('a failed stop command encodes what came', async () => {
    host.fail('stop_recording_capture', 'capture gone');
    const recorder = recorderWith();
    await recorder.startRecording('mic');
    capture.captureTo(5000, 100);
    await recorder.stopRecording();
    expect(total(encoder().frames)).toBe(5000);
    expect(host.argsOf('log_page_message')).toContainEqual({
      level: 'error',
      message: 'Recorder: could not end the recording capture: capture gone',
    });
  });
});

describe('clock, sound and pause', () => {
  it('the clock counts the time the streams brought and stands still while nothing comes (a pause)', async () => {
    const recorder = recorderWith();
    await recorder.startRecording('mic');
    capture.captureTo(65 * 44100 - 1, 0);
    expect(recorder.durationSeconds.value).toBe(64);
    recorder.pauseRecording();
    expect(recorder.isPaused.value).toBe(true);
    await vi.advanceTimersByTimeAsync(10_000);
    capture.captureTo(65 * 44100, 0);
    expect(recorder.durationSeconds.value).toBe(65);
    recorder.resumeRecording();
    expect(recorder.isPaused.value).toBe(false);
    expect(recorder.lastSoundAt.value).toBe(Date.now());
    await recorder.stopRecording();
    expect(recorder.durationSeconds.value).toBe(65);
    // A new start begins again from 0.
    await recorder.startRecording('mic');
    expect(recorder.durationSeconds.value).toBe(0);
  });

  it('a capture paused before the page was up starts paused', async () => {
    capture.answer = { paused: true };
    const recorder = recorderWith();
    await recorder.startRecording('mic');
    expect(recorder.isPaused.value).toBe(true);
  });

  it.each([
    ['microphone below the threshold', 'mic', 299, 0, false],
    ['microphone at the threshold', 'mic', 300, 0, true],
    ['system sound alone', 'mic_and_system', 0, 300, true],
    ['negative peak', 'mic', -300, 0, true],
  ] as const)('%s: sound is %s', async (_, mode, micLevel, systemLevel, sound) => {
    const recorder = recorderWith();
    await recorder.startRecording(mode);
    const before = recorder.lastSoundAt.value;
    await vi.advanceTimersByTimeAsync(1000);
    capture.captureTo(3 * 4096, micLevel, systemLevel);
    expect(recorder.lastSoundAt.value).toBe(sound ? before + 1000 : before);
  });

  it('reads 32 levels at every block from the samples; none while idle', async () => {
    const recorder = recorderWith();
    await recorder.startRecording('mic');
    expect(recorder.getAnalyser()).toBeNull();
    capture.capture(
      'microphone',
      samples((i) => Math.round(32767 * Math.sin((2 * Math.PI * 4 * i) / 64)), 4096),
    );
    expect(recorder.frameLevels.value).toHaveLength(32);
    expect(recorder.frameLevels.value[4]).toBe(1);
    const into = new Uint8Array(32);
    recorder.getLevelSource()!.getByteFrequencyData(into);
    expect(into[4]).toBe(255);
    await recorder.stopRecording();
    expect(recorder.frameLevels.value).toEqual([]);
    expect(recorder.getLevelSource()).toBeNull();
  });
});

describe('level meter', () => {
  // Once a block's time, on a timer and never through animation frames: the pill draws no more
  // often than the recorder's level changes, and not at all while the spectrum stays as it was.
  it('reads 32 bins a block apart, keeps its array while the spectrum stays, and stops with its scope', () => {
    const frames = vi.fn();
    vi.stubGlobal('requestAnimationFrame', frames);
    const scope = effectScope();
    const meter = scope.run(() => useLevelMeter())!;
    let byte = 255;
    const source = { getByteFrequencyData: (bins: Uint8Array) => bins.fill(byte) };
    try {
      meter.start(source);
      const loud = meter.levels.value;
      expect(loud).toEqual(new Array(32).fill(1));
      byte = 0;
      vi.advanceTimersByTime(meterReadIntervalMs - 1);
      expect(meter.levels.value).toBe(loud);
      vi.advanceTimersByTime(1);
      const quiet = meter.levels.value;
      expect(quiet).toEqual(new Array(32).fill(0));
      vi.advanceTimersByTime(3 * meterReadIntervalMs);
      expect(meter.levels.value).toBe(quiet);
      byte = 255;
      vi.advanceTimersByTime(meterReadIntervalMs);
      expect(meter.levels.value).toEqual(new Array(32).fill(1));
      scope.stop();
      const stopped = meter.levels.value;
      expect(stopped).toEqual(new Array(32).fill(0));
      vi.advanceTimersByTime(3 * meterReadIntervalMs);
      expect(meter.levels.value).toBe(stopped);
      expect(frames).not.toHaveBeenCalled();
    } finally {
      vi.unstubAllGlobals();
    }
  });
});

describe.skipIf(!hasFfmpeg)('the real encoder (ffmpeg)', () => {
  it('records the microphone tone left and the system tone right', async () => {
    const real = fakeAudio({ realEncoder: true });
    const recorder = useAudioRecorder(real.env);
    await recorder.startRecording('mic_and_system');
    const seconds = 2;
    capture.capture(
      'system',
      samples((i) => Math.round(10000 * Math.sin((2 * Math.PI * 1000 * i) / 16000)), seconds * 16000),
    );
    capture.capture(
      'microphone',
      samples((i) => Math.round(13000 * Math.sin((2 * Math.PI * 440 * i) / 44100)), seconds * 44100),
    );
    const bytes = new Uint8Array(await (await recorder.stopRecording()).arrayBuffer());
    expect(mp3Frames(bytes).every((f) => f.mode === 0 && f.mainDataBegin === 0)).toBe(true);
    const pcm = decodeMp3(bytes, 2);
    expect(pcm.length / 2 / 44100).toBeGreaterThanOrEqual(seconds);
    expect(toneStrength(pcm, 2, 0, 440)).toBeGreaterThan(5000);
    expect(toneStrength(pcm, 2, 0, 1000)).toBeLessThan(500);
    expect(toneStrength(pcm, 2, 1, 1000)).toBeGreaterThan(5000);
    expect(toneStrength(pcm, 2, 1, 440)).toBeLessThan(500);
  });
});
