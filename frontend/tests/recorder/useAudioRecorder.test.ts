import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { effectScope } from 'vue';
import { installFakeHost, removeFakeHost, type FakeHost } from '@/host/testing/fakeHost';
import { clearPlatformCapabilitiesCache } from '@/lib/usePlatformCapabilities';
import { createBlockProcessor, type BlockProcessor, type BlockProcessorOptions } from '@/recorder/blockProcessor';
import { systemSamplesFor, systemWaitLimitMs } from '@/recorder/blockMix';
import { systemAudioUnsupportedMessage, useAudioRecorder } from '@/recorder/useAudioRecorder';
import { meterReadIntervalMs, useLevelMeter } from '@/recorder/useLevelMeter';
import { capabilities, fakeAudio, micBlock, systemChunk, type FakeAudio } from '../support/fakeAudio';
import { decodeMp3, hasFfmpeg, mp3Frames, toneStrength } from '../support/mp3';

let host: FakeHost;
let audio: FakeAudio;

beforeEach(() => {
  vi.useFakeTimers({ now: Date.parse('2024-05-01T10:30:00.123Z') });
  clearPlatformCapabilitiesCache();
  host = installFakeHost('waveform');
  host.handle('platform_capabilities', () => capabilities(true));
  host.handle('start_system_audio_capture', () => null);
  host.handle('stop_system_audio_capture', () => null);
  audio = fakeAudio();
});

afterEach(() => {
  removeFakeHost();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const recorderWith = () => useAudioRecorder(audio.env);
const sendSystem = (samples: number[] | Int16Array) => host.send('system-audio-data', systemChunk(samples));
const encoder = () => audio.encoders[audio.encoders.length - 1];

describe('start and sources', () => {
  it('stopping without a start hands back an empty MP3 blob', async () => {
    const recorder = recorderWith();
    const blob = await recorder.stopRecording();
    expect(blob.type).toBe('audio/mpeg');
    expect(blob.size).toBe(0);
    expect(recorder.isRecording.value).toBe(false);
  });

  it('asks for a raw mono microphone at 44.1 kHz', async () => {
    await recorderWith().startRecording('mic');
    expect(audio.constraints).toEqual([
      { audio: { channelCount: 1, echoCancellation: false, noiseSuppression: false, autoGainControl: false, sampleRate: 44100 } },
    ]);
    expect(audio.context.options).toEqual({ sampleRate: 44100 });
    expect(audio.context.processor!.bufferSize).toBe(4096);
  });

  it('microphone only: mono stream, microphone through the processor, analyser beside it', async () => {
    const recorder = recorderWith();
    await recorder.startRecording('mic');
    const ctx = audio.context;
    expect(encoder().channels).toBe(1);
    expect(ctx.source!.connections).toEqual([ctx.analyser, ctx.processor]);
    expect(ctx.processor!.connections).toEqual([ctx.gain]);
    expect(ctx.gain!.gain.value).toBe(0);
    expect(ctx.gain!.connections).toEqual([ctx.destination]);
    expect(host.argsOf('start_system_audio_capture')).toHaveLength(0);
    expect(recorder.isRecording.value).toBe(true);
    expect(recorder.startedAt.value).toBe('2024-05-01T10:30:00.123Z');

    ctx.processor!.block(micBlock((i) => (i === 0 ? 1.5 : i === 1 ? -1.5 : 0.5)));
    expect([...encoder().blocks[0].left.slice(0, 3)]).toEqual([32767, -32768, 16383]);
    expect(encoder().blocks[0].right).toBeUndefined();
  });

  it('system audio only: mono stream of system audio, which the processor passes to the analyser', async () => {
    const recorder = recorderWith();
    await recorder.startRecording('system');
    const ctx = audio.context;
    expect(audio.constraints).toEqual([]);
    expect(encoder().channels).toBe(1);
    expect(ctx.processor!.connections).toEqual([ctx.analyser]);
    expect(ctx.analyser!.connections).toEqual([ctx.gain]);

    sendSystem(new Array(1486).fill(16384));
    const output = ctx.processor!.block();
    expect(encoder().blocks[0].left.every((v) => v === 16384)).toBe(true);
    expect(output.every((v) => v === 0.5)).toBe(true);
  });

  it('both: stereo with the microphone left and the system audio right', async () => {
    await recorderWith().startRecording('mic_and_system');
    expect(encoder().channels).toBe(2);
    sendSystem(new Array(1486).fill(-1000));
    audio.context.processor!.block(micBlock(0.25));
    const { left, right } = encoder().blocks[0];
    expect(left.every((v) => v === 8191)).toBe(true);
    expect(right!.every((v) => v === -1000)).toBe(true);
  });

  it('a block waits for the system audio of its time, which the back end may send late', async () => {
    await recorderWith().startRecording('mic_and_system');
    sendSystem(new Array(1000).fill(-1000));
    audio.context.processor!.block(micBlock(0.25));
    audio.context.processor!.block(micBlock(0.5));
    expect(encoder().blocks).toHaveLength(0);
    // The user-interface thread stood still; its chunks come at once.
    sendSystem(new Array(1000).fill(-2000));
    expect(encoder().blocks).toHaveLength(1);
    sendSystem(new Array(1000).fill(-3000));
    const [first, second] = encoder().blocks;
    expect(first.left[0]).toBe(8191);
    expect(first.right!.slice(0, 2750).every((v) => v === -1000)).toBe(true);
    expect(first.right![4095]).toBe(-2000);
    expect(second.left[0]).toBe(16383);
    expect(second.right!.every((v) => v !== 0)).toBe(true);
  });

  it('past its limit a block takes what came, and what comes later follows, logged', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    await recorderWith().startRecording('mic_and_system');
    sendSystem(new Array(100).fill(-1000));
    audio.context.processor!.block(micBlock(0.25));
    vi.advanceTimersByTime(systemWaitLimitMs);
    audio.context.processor!.block(micBlock(0.5));
    const { right } = encoder().blocks[0];
    expect(right!.slice(0, 276).every((v) => v === -1000)).toBe(true);
    expect(right!.slice(276).every((v) => v === 0)).toBe(true);
    // Late: it follows rather than being let go, so a lost chunk never costs the live sound after it.
    sendSystem(new Array(1386).fill(-2000));
    sendSystem(new Array(1486).fill(-3000));
    const second = encoder().blocks[1].right!;
    expect(second.slice(0, 3800).every((v) => v === -2000)).toBe(true);
    expect(second[4095]).toBe(-3000);
    expect(errors.mock.calls.some(([text]) => String(text).startsWith('Recorder: system audio missing for 0.09 s at 00:00'))).toBe(true);
    expect(host.argsOf('log_page_message')).toContainEqual({
      level: 'error',
      message: 'Recorder: system audio missing for 0.09 s at 00:00; silent there',
    });
  });

  it('registers the system-audio listener before starting the capture', async () => {
    let listening = -1;
    host.handle('start_system_audio_capture', () => {
      listening = host.listenerCount('system-audio-data');
      return null;
    });
    await recorderWith().startRecording('system');
    expect(listening).toBe(1);
  });

  it('drops system chunks until the start has finished', async () => {
    host.handle('start_system_audio_capture', () => {
      sendSystem(new Array(1486).fill(5000));
      return null;
    });
    await recorderWith().startRecording('mic_and_system');
    audio.context.processor!.block();
    sendSystem(new Array(1486).fill(7000));
    expect(encoder().blocks[0].right!.every((v) => v === 7000)).toBe(true);
  });
});

describe('the clock waits for audio', () => {
  // A graph that delivers nothing until the test runs a block, like an output device still opening.
  const slowGraph = () => useAudioRecorder({ ...audio.env, createBlockProcessor });

  it('starts with the first block the graph delivers', async () => {
    const recorder = slowGraph();
    let started = false;
    const starting = recorder.startRecording('mic').then(() => (started = true));
    await vi.advanceTimersByTimeAsync(1500);
    expect(started).toBe(false);
    expect(recorder.isRecording.value).toBe(false);
    audio.context.processor!.block(micBlock(0.3));
    await starting;
    expect(recorder.startedAt.value).toBe('2024-05-01T10:30:01.623Z');
    // The first block only signals: nothing of it is in the stream.
    expect(encoder().blocks).toHaveLength(0);
  });

  // The slow graph, noting what the recorder asks of its processor.
  function watchedGraph() {
    const asked: (BlockProcessorOptions | undefined)[] = [];
    const watched = { asked, takenAsItComes: 0 };
    const recorder = useAudioRecorder({
      ...audio.env,
      createBlockProcessor: async (context, size, options) => {
        asked.push(options);
        const blocks = await createBlockProcessor(context, size, options);
        return Object.assign(blocks, { takeInputAsItComes: () => void watched.takenAsItComes++ });
      },
    });
    return { recorder, watched };
  }

  it.each([
    { mode: 'mic', awaitInput: true },
    { mode: 'mic_and_system', awaitInput: true },
    { mode: 'system', awaitInput: false },
  ] as const)("$mode: the processor awaits the input's first sound: $awaitInput", async ({ mode, awaitInput }) => {
    const { recorder, watched } = watchedGraph();
    const starting = recorder.startRecording(mode);
    await vi.advanceTimersByTimeAsync(100);
    audio.context.processor!.block(micBlock(0.3));
    await starting;
    expect(watched.asked).toEqual([{ awaitInput }]);
    expect(watched.takenAsItComes).toBe(0);
  });

  it('a microphone still silent at the limit is recorded as it comes from then on', async () => {
    const { recorder, watched } = watchedGraph();
    const starting = recorder.startRecording('mic');
    await vi.advanceTimersByTimeAsync(2999);
    expect(watched.takenAsItComes).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    await starting;
    expect(watched.takenAsItComes).toBe(1);
    expect(recorder.isRecording.value).toBe(true);
  });

  it('starts the clock anyway when the graph stays silent for 3 s', async () => {
    const recorder = slowGraph();
    const starting = recorder.startRecording('mic');
    await vi.advanceTimersByTimeAsync(3000);
    await starting;
    expect(recorder.isRecording.value).toBe(true);
    expect(recorder.startedAt.value).toBe('2024-05-01T10:30:03.123Z');
  });
});

describe("the microphone's first seconds, heard by the back end", () => {
  const slowGraph = () => useAudioRecorder({ ...audio.env, createBlockProcessor });
  const clickedAt = Date.parse('2024-05-01T10:30:00.123Z');

  // Sound that never repeats, as speech does not.
  function noise(frames: number): Int16Array {
    const out = new Int16Array(frames);
    let state = 5;
    for (let i = 0; i < frames; i++) {
      state = (Math.imul(state, 1103515245) + 12345) >>> 0;
      out[i] = ((state >>> 8) % 16000) - 8000;
    }
    return out;
  }
  // Floats the page's conversion turns back into exactly these samples.
  const floats = (samples: Int16Array) => Float32Array.from(samples, (v) => (v >= 0 ? (v + 0.5) / 32767 : (v - 0.5) / 32768));
  const leftOf = (blocks: { left: Int16Array }[]) => blocks.flatMap((block) => [...block.left]);

  it('puts what the back end heard before the page first block, joined where that block begins', async () => {
    const heard = noise(80_000);
    host.handle('take_microphone_lead_in', () => ({ pcm: systemChunk(heard), sampleRate: 44100, startedAtMs: clickedAt }));
    const recorder = slowGraph();
    const starting = recorder.startRecording('mic');
    await vi.advanceTimersByTimeAsync(1500);
    // The page's capture begins 60,000 frames after the back end's (the clocks say 62,054).
    audio.context.processor!.block(floats(heard.subarray(60_000, 64_096)));
    await starting;
    expect(host.argsOf('take_microphone_lead_in')).toHaveLength(1);
    expect(recorder.startedAt.value).toBe('2024-05-01T10:30:00.123Z');
    audio.context.processor!.block(floats(heard.subarray(64_096, 68_192)));
    const left = leftOf(encoder().blocks);
    expect(left).toHaveLength(68_192);
    expect(left.every((value, i) => value === heard[i])).toBe(true);
  });

  it('blocks that come while the back end answers follow the first, none lost', async () => {
    const heard = noise(80_000);
    let answer: (value: unknown) => void = () => {};
    host.handle('take_microphone_lead_in', () => new Promise((resolve) => (answer = resolve)));
    const recorder = slowGraph();
    const starting = recorder.startRecording('mic_and_system');
    await vi.advanceTimersByTimeAsync(1500);
    audio.context.processor!.block(floats(heard.subarray(60_000, 64_096)));
    await vi.advanceTimersByTimeAsync(0);
    audio.context.processor!.block(floats(heard.subarray(64_096, 68_192)));
    expect(recorder.isRecording.value).toBe(false);
    answer({ pcm: systemChunk(heard), sampleRate: 44100, startedAtMs: clickedAt });
    await starting;
    // The held blocks wait for the system audio of their time, which comes once the start is done.
    sendSystem(new Int16Array(systemSamplesFor(2 * 4096)).fill(1000));
    const blocks = encoder().blocks;
    expect(leftOf(blocks)).toEqual([...heard.subarray(0, 68_192)]);
    // No system audio was captured before the page's start: the lead-in's system channel is silent,
    // the held blocks carry what came.
    const leadInBlocks = Math.ceil(60_000 / 4096);
    expect(blocks.slice(0, leadInBlocks).every((block) => block.right!.every((value) => value === 0))).toBe(true);
    expect(blocks.slice(leadInBlocks).every((block) => block.right!.some((value) => value !== 0))).toBe(true);
  });

  it('without the microphone nothing is asked of the back end', async () => {
    host.handle('take_microphone_lead_in', () => null);
    await recorderWith().startRecording('system');
    expect(host.argsOf('take_microphone_lead_in')).toHaveLength(0);
  });

  it('a back end that heard nothing leaves the start as it was', async () => {
    host.handle('take_microphone_lead_in', () => null);
    const recorder = slowGraph();
    const starting = recorder.startRecording('mic');
    await vi.advanceTimersByTimeAsync(1500);
    audio.context.processor!.block(micBlock(0.3));
    await starting;
    expect(recorder.startedAt.value).toBe('2024-05-01T10:30:01.623Z');
    expect(encoder().blocks).toHaveLength(0);
  });
});

describe('failed starts', () => {
  it('system audio the platform lacks fails before anything is created', async () => {
    host.handle('platform_capabilities', () => capabilities(false));
    const recorder = recorderWith();
    await expect(recorder.startRecording('mic_and_system')).rejects.toThrow(systemAudioUnsupportedMessage);
    expect(audio.contexts).toHaveLength(0);
    expect(recorder.error.value).toBeNull();
    expect(recorder.systemAudioSupported.value).toBe(false);
  });

  it('outside the desktop host system audio is unsupported', async () => {
    removeFakeHost();
    const recorder = recorderWith();
    await expect(recorder.startRecording('system')).rejects.toThrow(systemAudioUnsupportedMessage);
  });

  it('a refused microphone leaves no system capture running', async () => {
    const refusal = Object.assign(new Error('Permission denied'), { name: 'NotAllowedError' });
    audio.refuseMicrophone(refusal);
    const recorder = recorderWith();
    await expect(recorder.startRecording('mic_and_system')).rejects.toBe(refusal);
    expect(host.argsOf('stop_system_audio_capture')).toHaveLength(1);
    expect(host.listenerCount('system-audio-data')).toBe(0);
    expect(recorder.error.value).toBe('Permission denied');
    expect(recorder.isRecording.value).toBe(false);
    expect(audio.context.closed).toBe(true);
  });

  it('a failed system capture releases the microphone and removes the listener', async () => {
    host.fail('start_system_audio_capture', 'System audio capture already running');
    const recorder = recorderWith();
    await expect(recorder.startRecording('mic_and_system')).rejects.toBe('System audio capture already running');
    expect(audio.tracks.map((t) => t.stopped)).toEqual([true]);
    expect(host.listenerCount('system-audio-data')).toBe(0);
    expect(host.argsOf('stop_system_audio_capture')).toHaveLength(0);
    expect(recorder.error.value).toBe('System audio capture already running');
  });

  it('when both sources fail the microphone failure is the one reported', async () => {
    audio.refuseMicrophone(new Error('no microphone'));
    host.fail('start_system_audio_capture', 'WASAPI capture initialization timed out: 5s');
    await expect(recorderWith().startRecording('mic_and_system')).rejects.toThrow('no microphone');
  });

  it("makes the graph's processor and the encoder while the microphone is still on its way", async () => {
    const held = audio.holdMicrophone();
    const made: string[] = [];
    const recorder = useAudioRecorder({
      ...audio.env,
      createBlockProcessor: (context, size, options) => {
        made.push('processor');
        return audio.env.createBlockProcessor!(context, size, options);
      },
      createEncoder: (channels, rate, kbps) => {
        made.push('encoder');
        return audio.env.createEncoder!(channels, rate, kbps);
      },
    });
    const starting = recorder.startRecording('mic');
    await vi.advanceTimersByTimeAsync(0);
    expect(made).toEqual(['processor', 'encoder']);
    expect(recorder.isRecording.value).toBe(false);
    held.release();
    await starting;
    expect(recorder.isRecording.value).toBe(true);
    expect(audio.context.source!.connections).toEqual([audio.context.analyser, audio.context.processor]);
  });

  it('asks for the microphone before it creates the audio context', async () => {
    const order: string[] = [];
    const recorder = useAudioRecorder({
      ...audio.env,
      getUserMedia: (constraints) => {
        order.push('microphone');
        return audio.env.getUserMedia!(constraints);
      },
      createContext: (options) => {
        order.push('context');
        return audio.env.createContext!(options);
      },
    });
    await recorder.startRecording('mic');
    expect(order).toEqual(['microphone', 'context']);
    expect(audio.context.source!.connections).toEqual([audio.context.analyser, audio.context.processor]);
  });

  it('a refused microphone releases the processor made meanwhile', async () => {
    audio.refuseMicrophone(new Error('no microphone'));
    const disposed: boolean[] = [];
    const recorder = useAudioRecorder({
      ...audio.env,
      createBlockProcessor: async (context, size, options) => {
        const blocks = await audio.env.createBlockProcessor!(context, size, options);
        return { ...blocks, node: blocks.node, dispose: () => disposed.push(true) };
      },
    });
    await expect(recorder.startRecording('mic')).rejects.toThrow('no microphone');
    expect(disposed).toEqual([true]);
    expect(recorder.isRecording.value).toBe(false);
    expect(audio.context.closed).toBe(true);
  });

  it('a stop that overtakes a start leaves nothing running', async () => {
    const held = audio.holdMicrophone();
    const recorder = recorderWith();
    const starting = recorder.startRecording('mic_and_system');
    await vi.advanceTimersByTimeAsync(0);
    const blob = await recorder.stopRecording();
    expect(blob.size).toBe(0);
    held.release();
    await expect(starting).rejects.toThrow('Recording start was cancelled');
    expect(recorder.isRecording.value).toBe(false);
    expect(audio.tracks.every((t) => t.stopped)).toBe(true);
    expect(host.argsOf('stop_system_audio_capture').length).toBeGreaterThanOrEqual(1);
    expect(host.listenerCount('system-audio-data')).toBe(0);
  });
});

describe('blocks, sound and levels', () => {
  it.each([
    [299, false],
    [300, true],
    [-300, true],
  ])('a block peaking at %s moves lastSoundAt: %s', async (sample, moves) => {
    const recorder = recorderWith();
    await recorder.startRecording('mic_and_system');
    const before = recorder.lastSoundAt.value;
    vi.advanceTimersByTime(5000);
    sendSystem(new Array(1486).fill(sample));
    audio.context.processor!.block();
    expect(recorder.lastSoundAt.value).toBe(moves ? before + 5000 : before);
  });

  it('reads the analyser at every block, also while paused', async () => {
    const recorder = recorderWith();
    await recorder.startRecording('mic');
    audio.context.analyser!.level = 51;
    recorder.pauseRecording();
    audio.context.processor!.block();
    expect(recorder.frameLevels.value).toHaveLength(1024);
    expect(recorder.frameLevels.value[0]).toBeCloseTo(0.2);
    await recorder.stopRecording();
    expect(recorder.frameLevels.value).toEqual([]);
  });
});

describe('pause and clock', () => {
  it('65 s with a 5 s pause counts 60 s, and paused blocks are not encoded', async () => {
    const recorder = recorderWith();
    await recorder.startRecording('mic');
    const block = () => audio.context.processor!.block(micBlock(0.1));
    vi.advanceTimersByTime(30_000);
    block();
    recorder.pauseRecording();
    vi.advanceTimersByTime(5_000);
    block();
    expect(recorder.durationSeconds.value).toBe(30);
    recorder.resumeRecording();
    vi.advanceTimersByTime(30_000);
    block();
    expect(recorder.durationSeconds.value).toBe(60);
    expect(encoder().blocks).toHaveLength(2);
    await recorder.stopRecording();
    vi.advanceTimersByTime(10_000);
    expect(recorder.durationSeconds.value).toBe(60);
    expect(recorder.startedAt.value).toBe('2024-05-01T10:30:00.123Z');
  });

  it('the timer runs the clock between blocks and stands still while paused', async () => {
    const recorder = recorderWith();
    await recorder.startRecording('mic');
    vi.advanceTimersByTime(3_000);
    expect(recorder.durationSeconds.value).toBe(3);
    recorder.pauseRecording();
    vi.advanceTimersByTime(10_000);
    expect(recorder.durationSeconds.value).toBe(3);
    recorder.resumeRecording();
    expect(recorder.lastSoundAt.value).toBe(Date.now());
    vi.advanceTimersByTime(2_000);
    expect(recorder.durationSeconds.value).toBe(5);
  });

  it('pause and resume outside their state do nothing', async () => {
    const recorder = recorderWith();
    recorder.pauseRecording();
    expect(recorder.isPaused.value).toBe(false);
    await recorder.startRecording('mic');
    recorder.resumeRecording();
    expect(recorder.isPaused.value).toBe(false);
  });

  it('system chunks of a pause are lost; what was queued before goes on', async () => {
    const recorder = recorderWith();
    await recorder.startRecording('mic_and_system');
    sendSystem(new Array(2000).fill(1000));
    recorder.pauseRecording();
    sendSystem(new Array(2000).fill(2000));
    audio.context.processor!.block();
    recorder.resumeRecording();
    sendSystem(new Array(1486).fill(3000));
    audio.context.processor!.block();
    audio.context.processor!.block();
    const [first, second] = encoder().blocks.map((b) => b.right!);
    expect(first.every((v) => v === 1000)).toBe(true);
    // 514 samples were left from before the pause; then the new ones.
    expect(second[0]).toBe(1000);
    expect(second[4095]).toBe(3000);
    expect(second.some((v) => v === 2000)).toBe(false);
  });

  it('a new start resets the clock and begins a new stream', async () => {
    const recorder = recorderWith();
    await recorder.startRecording('mic');
    vi.advanceTimersByTime(7_000);
    audio.context.processor!.block();
    const first = await recorder.stopRecording();
    expect(first.size).toBe(2);
    vi.advanceTimersByTime(1_000);
    await recorder.startRecording('mic');
    expect(recorder.durationSeconds.value).toBe(0);
    expect(recorder.startedAt.value).toBe('2024-05-01T10:30:08.123Z');
    expect(audio.encoders).toHaveLength(2);
  });

  it('stop flushes the encoder, joins its output in order and releases everything', async () => {
    const recorder = recorderWith();
    await recorder.startRecording('mic_and_system');
    sendSystem(new Array(2 * 1486).fill(1));
    audio.context.processor!.block();
    audio.context.processor!.block();
    const blob = await recorder.stopRecording();
    expect([...new Uint8Array(await blob.arrayBuffer())]).toEqual([1, 2, 0xee]);
    expect(encoder().flushed).toBe(true);
    expect(host.argsOf('stop_system_audio_capture')).toHaveLength(1);
    expect(audio.tracks[0].stopped).toBe(true);
    expect(audio.context.closed).toBe(true);
    expect(recorder.getAnalyser()).toBeNull();
    expect(host.listenerCount('system-audio-data')).toBe(0);
  });
});

describe('the last blocks', () => {
  // A graph whose page thread fell behind: `late` blocks were captured but not yet handed over.
  function laggingGraph(late: Float32Array[]) {
    return useAudioRecorder({
      ...audio.env,
      createBlockProcessor: async (context, size) => {
        const inner = await audio.env.createBlockProcessor!(context, size);
        const blocks: BlockProcessor = {
          node: inner.node,
          ongap: null,
          get onblock() {
            return inner.onblock;
          },
          set onblock(next) {
            inner.onblock = next;
          },
          drain: async () => {
            for (const block of late.splice(0)) blocks.onblock?.(block);
          },
          takeInputAsItComes: () => inner.takeInputAsItComes(),
          dispose: () => inner.dispose(),
        };
        return blocks;
      },
    });
  }

  it('a stop encodes the blocks still on their way, the part block last', async () => {
    const late: Float32Array[] = [];
    const recorder = laggingGraph(late);
    await recorder.startRecording('mic_and_system');
    sendSystem(new Array(2 * 1486 + 363).fill(1));
    audio.context.processor!.block(micBlock(0.1));
    late.push(micBlock(0.2), micBlock(0.3, 1000));
    const blob = await recorder.stopRecording();
    expect(encoder().blocks.map((b) => [b.left.length, b.left[0], b.right!.length])).toEqual([
      [4096, 3276, 4096],
      [4096, 6553, 4096],
      [1000, 9830, 1000],
    ]);
    expect(encoder().flushed).toBe(true);
    expect([...new Uint8Array(await blob.arrayBuffer())]).toEqual([1, 2, 3, 0xee]);
    expect(recorder.isRecording.value).toBe(false);
  });

  it('a stop waits for the system audio of the last blocks up to its limit, then mixes them with what came', async () => {
    const recorder = recorderWith();
    vi.spyOn(console, 'error').mockImplementation(() => {});
    await recorder.startRecording('mic_and_system');
    audio.context.processor!.block(micBlock(0.1));
    audio.context.processor!.block(micBlock(0.2));
    const stopping = recorder.stopRecording();
    await vi.advanceTimersByTimeAsync(100);
    sendSystem(new Array(1486).fill(9));
    await vi.advanceTimersByTimeAsync(systemWaitLimitMs);
    await stopping;
    const [first, second] = encoder().blocks;
    expect(first.right!.every((v) => v === 9)).toBe(true);
    expect(second.right!.every((v) => v === 0)).toBe(true);
    expect(recorder.capturedSeconds()).toBeCloseTo((2 * 4096) / 44100, 6);
  });

  it('blocks still on their way at a stop during a pause stay out', async () => {
    const late: Float32Array[] = [];
    const recorder = laggingGraph(late);
    await recorder.startRecording('mic');
    recorder.pauseRecording();
    late.push(micBlock(0.2));
    await recorder.stopRecording();
    expect(encoder().blocks).toHaveLength(0);
  });
});

describe('level meter', () => {
  // Once a block's time, on a timer and never through animation frames: the pill draws no more
  // often than the recorder's level changes, and not at all while the spectrum stays as it was.
  it('reads 32 bins a block apart, keeps its array while the spectrum stays, and stops with its scope', async () => {
    const frames = vi.fn();
    vi.stubGlobal('requestAnimationFrame', frames);
    const scope = effectScope();
    const meter = scope.run(() => useLevelMeter())!;
    const recorder = recorderWith();
    await recorder.startRecording('mic');
    const analyser = recorder.getAnalyser()!;
    const level = analyser as unknown as { level: number };
    vi.useFakeTimers();
    try {
      level.level = 255;
      meter.start(analyser);
      expect(analyser.fftSize).toBe(64);
      const loud = meter.levels.value;
      expect(loud).toEqual(new Array(32).fill(1));
      level.level = 0;
      vi.advanceTimersByTime(meterReadIntervalMs - 1);
      expect(meter.levels.value).toBe(loud);
      vi.advanceTimersByTime(1);
      const quiet = meter.levels.value;
      expect(quiet).toEqual(new Array(32).fill(0));
      vi.advanceTimersByTime(3 * meterReadIntervalMs);
      expect(meter.levels.value).toBe(quiet);
      level.level = 255;
      vi.advanceTimersByTime(meterReadIntervalMs);
      expect(meter.levels.value).toEqual(new Array(32).fill(1));
      scope.stop();
      const stopped = meter.levels.value;
      expect(stopped).toEqual(new Array(32).fill(0));
      vi.advanceTimersByTime(3 * meterReadIntervalMs);
      expect(meter.levels.value).toBe(stopped);
      expect(frames).not.toHaveBeenCalled();
    } finally {
      vi.useRealTimers();
      vi.unstubAllGlobals();
    }
  });
});

describe.skipIf(!hasFfmpeg)('the real encoder (ffmpeg)', () => {
  it('records the microphone tone left and the system tone right', async () => {
    const real = fakeAudio({ realEncoder: true });
    const recorder = useAudioRecorder(real.env);
    await recorder.startRecording('mic_and_system');
    const blocks = 22; // about 2 s
    for (let b = 0; b < blocks; b++) {
      const system = Int16Array.from({ length: 1486 }, (_, i) => Math.round(10000 * Math.sin((2 * Math.PI * 1000 * (b * 1486 + i)) / 16000)));
      sendSystem(system);
      real.context.processor!.block(micBlock((i) => 0.4 * Math.sin((2 * Math.PI * 440 * (b * 4096 + i)) / 44100)));
    }
    const bytes = new Uint8Array(await (await recorder.stopRecording()).arrayBuffer());
    expect(mp3Frames(bytes).every((f) => f.mode === 0 && f.mainDataBegin === 0)).toBe(true);
    const pcm = decodeMp3(bytes, 2);
    expect(pcm.length / 2 / 44100).toBeGreaterThanOrEqual((blocks * 4096) / 44100);
    expect(toneStrength(pcm, 2, 0, 440)).toBeGreaterThan(5000);
    expect(toneStrength(pcm, 2, 0, 1000)).toBeLessThan(500);
    expect(toneStrength(pcm, 2, 1, 1000)).toBeGreaterThan(5000);
    expect(toneStrength(pcm, 2, 1, 440)).toBeLessThan(500);
  });
});
