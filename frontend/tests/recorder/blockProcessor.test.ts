import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  blockCaptureWorkletSource,
  blockProcessorName,
  createBlockProcessor,
  drainedMark,
  drainLimitMs,
  drainRequest,
  inputAsItComes,
  longestCatchUp,
  longestDroppedRepeat,
  longestHeldSilence,
} from '@/recorder/blockProcessor';
import { FakeAudioContext, FakeProcessor } from '../support/fakeAudio';

// The worklet's code, run in a stand-in of the audio worklet scope.
interface WorkletProcessor {
  process(inputs: Float32Array[][], outputs: Float32Array[][]): boolean;
  port: { onmessage: ((event: { data: unknown }) => void) | null };
}

function loadWorklet(frames: number, awaitInput = false) {
  const posted: (Float32Array | string)[] = [];
  const registered: { name: string; ctor: new (options: unknown) => WorkletProcessor }[] = [];
  class AudioWorkletProcessor {
    port = {
      onmessage: null as ((e: { data: unknown }) => void) | null,
      postMessage: (data: Float32Array | string) => posted.push(data),
    };
  }
  new Function('AudioWorkletProcessor', 'registerProcessor', blockCaptureWorkletSource)(
    AudioWorkletProcessor,
    (name: string, ctor: new (options: unknown) => WorkletProcessor) => registered.push({ name, ctor }),
  );
  const [entry] = registered;
  const processor = new entry.ctor({ processorOptions: { blockFrames: frames, awaitInput } });
  return { name: entry.name, processor, posted };
}

describe('the capture worklet', () => {
  // The worklet scope's render position and rate; the clock stands still unless a test moves it.
  beforeEach(() => {
    vi.useFakeTimers({ now: 0 });
    vi.stubGlobal('sampleRate', 44100);
    vi.stubGlobal('currentFrame', 0);
  });
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.useRealTimers();
  });
  const render = (processor: WorkletProcessor, input: Float32Array[]) => {
    processor.process([input], [[new Float32Array(128)]]);
    vi.stubGlobal('currentFrame', (globalThis as unknown as { currentFrame: number }).currentFrame + 128);
  };

  it('posts whole blocks of the input, quantum by quantum', () => {
    const { name, processor, posted } = loadWorklet(256);
    expect(name).toBe(blockProcessorName);
    for (let q = 0; q < 5; q++) {
      const input = Float32Array.from({ length: 128 }, (_, i) => q * 128 + i);
      expect(processor.process([[input]], [[new Float32Array(128)]])).toBe(true);
    }
    expect(posted).toHaveLength(2);
    expect(posted[0][0]).toBe(0);
    expect(posted[0][255]).toBe(255);
    expect(posted[1][0]).toBe(256);
  });

  it('fills a block the page handed back instead of making a new one', () => {
    const { processor, posted } = loadWorklet(128);
    processor.process([[new Float32Array(128).fill(0.25)]], [[new Float32Array(128)]]);
    const first = posted[0] as Float32Array;
    // Handed back after the page took its samples (a block of another size is not kept).
    processor.port.onmessage!({ data: { spare: new Float32Array(64) } });
    processor.port.onmessage!({ data: { spare: first } });
    // The block under way when it came back is posted next, then the one handed back.
    processor.process([[new Float32Array(128).fill(0.5)]], [[new Float32Array(128)]]);
    processor.process([[new Float32Array(128).fill(0.75)]], [[new Float32Array(128)]]);
    expect(posted[1]).not.toBe(first);
    expect(posted[2]).toBe(first);
    expect([(posted[1] as Float32Array)[0], (posted[2] as Float32Array)[0]]).toEqual([0.5, 0.75]);
  });

  it('a drain hands over the block begun so far, then the mark, and captures no more', () => {
    const { processor, posted } = loadWorklet(256);
    for (let q = 0; q < 3; q++) processor.process([[Float32Array.from({ length: 128 }, (_, i) => q * 128 + i)]], [[new Float32Array(128)]]);
    processor.port.onmessage!({ data: drainRequest });
    expect(posted.map((p) => (typeof p === 'string' ? p : p.length))).toEqual([256, 128, drainedMark]);
    expect((posted[1] as Float32Array)[0]).toBe(256);
    for (let q = 0; q < 4; q++) processor.process([[new Float32Array(128)]], [[new Float32Array(128)]]);
    // A second request (a stop after a stop) is answered at once, with nothing captured since.
    processor.port.onmessage!({ data: drainRequest });
    expect(posted.slice(3)).toEqual([drainedMark]);
  });

  // A quantum of a tone (never one quantum's samples twice over), numbered by its place in the input;
  // in a list of quanta, `silence` stands for a quantum of exact zeros and `none` for no input.
  const toneQuantum = (q: number) => Float32Array.from({ length: 128 }, (_, i) => Math.sin((q * 128 + i) * 0.0627));
  const silence = -1;
  const none = -2;
  const silences = (count: number) => Array<number>(count).fill(silence);
  const runQuanta = (processor: WorkletProcessor, quanta: number[]) => {
    for (const q of quanta) {
      const input = q === none ? [] : [q === silence ? new Float32Array(128) : toneQuantum(q)];
      render(processor, input);
    }
  };
  const captured = (posted: (Float32Array | string)[]) => posted.flatMap((p) => (p instanceof Float32Array ? [...p] : []));
  const sound = (quanta: number[]) => quanta.flatMap((q) => (q === silence ? Array<number>(128).fill(0) : [...toneQuantum(q)]));

  it.each([
    { case: 'a quantum handed over again is left out', input: [0, 1, 1, 2, 3], kept: [0, 1, 2, 3] },
    { case: 'so is a short run of it', input: [0, ...Array<number>(longestDroppedRepeat + 1).fill(1), 2], kept: [0, 1, 2] },
    { case: 'zeros put in while the samples came late are left out', input: [0, ...silences(2), 1, 2], kept: [0, 1, 2] },
    { case: 'so is a second of them', input: [0, ...silences(longestHeldSilence), 1], kept: [0, 1] },
    { case: 'and a repeat after them', input: [0, silence, 1, 1, 2], kept: [0, 1, 2] },
  ])('$case: the sound goes on where it stopped', ({ input, kept }) => {
    const { processor, posted } = loadWorklet(128);
    runQuanta(processor, input);
    expect(captured(posted)).toEqual(sound(kept));
  });

  it.each([
    {
      case: "silence longer than the web view fills in is the input's own: kept whole",
      awaitInput: false,
      input: [0, ...silences(longestHeldSilence + 3), 1],
      kept: [0, ...silences(longestHeldSilence + 3), 1],
    },
    {
      case: 'so is a longer run of one quantum (an input stuck at one value), after the repeats left out',
      awaitInput: false,
      input: [0, ...Array<number>(longestDroppedRepeat + 4).fill(1)],
      kept: [0, 1, 1, 1, 1],
    },
    {
      case: 'awaiting the input, nothing before its first sound is captured',
      awaitInput: true,
      input: [none, none, ...silences(longestHeldSilence + 3), 0, silence, 1],
      kept: [0, 1],
    },
    { case: 'without the wait, silence from the start is kept like any other', awaitInput: false, input: [none, 0], kept: [silence, 0] },
  ])('$case', ({ awaitInput, input, kept }) => {
    const { processor, posted } = loadWorklet(128, awaitInput);
    runQuanta(processor, input);
    expect(captured(posted)).toEqual(sound(kept));
  });

  it('leaves out no more zeros than a drain can make up: the rest are kept in place, so the capture keeps its length', () => {
    // Chromium, its capture starved, hands the graph zeros in place of samples it never gets.
    const { processor, posted } = loadWorklet(128);
    const input = [0, ...silences(300), 1, ...silences(100), 2, ...silences(longestHeldSilence), 3];
    runQuanta(processor, input);
    expect(captured(posted)).toEqual(sound([0, 1, ...silences(100), 2, ...silences(longestHeldSilence), 3]));
  });

  it('a run past what a drain can make up is kept whole, also when it began within it', () => {
    const { processor, posted } = loadWorklet(128);
    runQuanta(processor, [0, ...silences(longestHeldSilence + 1), 1]);
    expect(captured(posted)).toEqual(sound([0, ...silences(longestHeldSilence + 1), 1]));
  });

  it('reports a stand-still of its audio thread of a second or more where it happened, and a drain does not catch up on it', () => {
    const { processor, posted } = loadWorklet(128);
    runQuanta(processor, [0, 1]);
    // A shorter one is not reported: the web view may still hand its input over.
    vi.setSystemTime(900);
    runQuanta(processor, [2]);
    // The page was stopped for thirty seconds.
    vi.setSystemTime(30_900);
    runQuanta(processor, [3]);
    const gaps = posted.filter((p) => typeof p === 'object' && !(p instanceof Float32Array)) as unknown as { gap: number }[];
    expect(gaps).toHaveLength(1);
    expect(gaps[0].gap).toBe(30 * 44100 - 128);
    expect(posted.indexOf(gaps[0] as unknown as string)).toBe(posted.length - 2);
    // What the drain still takes is the short stand-still's input, not the stopped page's.
    const before = posted.length;
    processor.port.onmessage!({ data: drainRequest });
    runQuanta(
      processor,
      Array.from({ length: 400 }, (_, i) => 100 + i),
    );
    const taken = captured(posted.slice(before)).length;
    expect(taken).toBeLessThan(Math.round(0.9 * 44100));
    expect(posted[posted.length - 1]).toBe(drainedMark);
  });

  it('leaves out the zeros the audio thread renders for the time it stood still, as part of the gap', () => {
    const { processor, posted } = loadWorklet(128);
    runQuanta(processor, [0]);
    vi.setSystemTime(5000);
    // The GTK web view renders the five seconds at once, with zeros and pieces of what its capture
    // still held, once it runs again.
    const rendered = Math.floor((5 * 44100) / 128);
    runQuanta(processor, [...silences(rendered / 2), 1, ...silences(rendered / 2 - 1), 2, 3]);
    expect(captured(posted)).toEqual(sound([0, 1, 2, 3]));
  });

  it('ends its wait for the first sound when the page says so, and keeps the silence from then on', () => {
    const { processor, posted } = loadWorklet(128, true);
    runQuanta(processor, silences(3));
    processor.port.onmessage!({ data: inputAsItComes });
    runQuanta(processor, silences(longestHeldSilence + 2));
    expect(captured(posted)).toEqual(sound(silences(longestHeldSilence + 2)));
  });

  it.each([
    { case: 'takes the input still owed, then ends', owing: [0, ...silences(2), 1, 1], owed: 3 },
    { case: 'takes at most the limit', owing: [0, ...silences(longestHeldSilence), 1, ...silences(5), 2], owed: longestCatchUp },
    { case: 'ends at once when nothing is owed', owing: [0, 1, 2], owed: 0 },
  ])('a drain after late input $case: the samples up to the stop came that much later', ({ owing, owed }) => {
    const { processor, posted } = loadWorklet(128);
    runQuanta(processor, owing);
    const before = posted.length;
    processor.port.onmessage!({ data: drainRequest });
    runQuanta(
      processor,
      Array.from({ length: owed + 5 }, (_, i) => 100 + i),
    );
    expect(posted.slice(before)).toHaveLength(owed + 1);
    expect(captured(posted.slice(before))).toEqual(sound(Array.from({ length: owed }, (_, i) => 100 + i)));
    expect(posted[posted.length - 1]).toBe(drainedMark);
  });

  it('a drain after the audio thread lost time in a stall takes the input of that time too', () => {
    const { processor, posted } = loadWorklet(128);
    runQuanta(
      processor,
      Array.from({ length: 10 }, (_, q) => q),
    );
    // 38 ms passed (1,676 frames at 44.1 kHz) while 1,280 frames were rendered.
    vi.setSystemTime(38);
    const before = posted.length;
    processor.port.onmessage!({ data: drainRequest });
    runQuanta(processor, [10, 11, 12, 13, 14]);
    expect(captured(posted.slice(before))).toEqual(sound([10, 11, 12, 13]).slice(0, 1676 - 1280));
    expect(posted[posted.length - 1]).toBe(drainedMark);
  });

  it("a drain keeps the silence held up to the stop: nothing after it shows it to be the web view's", () => {
    const { processor, posted } = loadWorklet(128);
    runQuanta(processor, [0, 1, ...silences(2)]);
    processor.port.onmessage!({ data: drainRequest });
    runQuanta(processor, [2, 3]);
    expect(captured(posted)).toEqual(sound([0, 1, ...silences(2)]));
    expect(posted[posted.length - 1]).toBe(drainedMark);
  });

  it('captures silence without an input and plays what the page sends', () => {
    const { processor, posted } = loadWorklet(128);
    processor.port.onmessage!({ data: Float32Array.of(0.1, 0.2, 0.3) });
    processor.port.onmessage!({ data: Float32Array.of(0.4) });
    const first = new Float32Array(2);
    const second = new Float32Array(4);
    processor.process([[]], [[first]]);
    processor.process([[]], [[second]]);
    expect([...first].map((v) => +v.toFixed(2))).toEqual([0.1, 0.2]);
    expect([...second].map((v) => +v.toFixed(2))).toEqual([0.3, 0.4, 0, 0]);
    for (let i = 0; i < 21; i++) processor.process([[]], [[new Float32Array(6)]]);
    expect(posted).toHaveLength(1);
    expect((posted[0] as Float32Array).every((v) => v === 0)).toBe(true);
  });
});

describe('createBlockProcessor', () => {
  afterEach(() => vi.unstubAllGlobals());

  class FakePort {
    onmessage: ((event: { data: Float32Array | string }) => void) | null = null;
    sent: (Float32Array | string)[] = [];
    closed = false;
    postMessage(data: Float32Array | string) {
      this.sent.push(data);
    }
    close() {
      this.closed = true;
    }
  }

  function workletContext(addModule: (url: string) => Promise<void>) {
    const context = new FakeAudioContext({ sampleRate: 44100 });
    const nodes: { options: unknown; port: FakePort; disconnected: boolean }[] = [];
    Object.assign(context, { audioWorklet: { addModule } });
    vi.stubGlobal(
      'AudioWorkletNode',
      class {
        port = new FakePort();
        disconnected = false;
        constructor(
          _context: unknown,
          name: string,
          readonly options: Record<string, unknown>,
        ) {
          expect(name).toBe(blockProcessorName);
          nodes.push(this as never);
        }
        connect() {}
        disconnect() {
          this.disconnected = true;
        }
      },
    );
    return { context: context as unknown as AudioContext, nodes };
  }

  it('uses a worklet where there is one: blocks in, played samples back', async () => {
    const modules: string[] = [];
    const { context, nodes } = workletContext(async (url) => void modules.push(url));
    const blocks = await createBlockProcessor(context, 4096, { awaitInput: true });
    await createBlockProcessor(context, 4096);
    expect(modules).toHaveLength(1);
    // One channel of the input taken as it is: channels out of step are never averaged.
    expect(nodes[0].options).toMatchObject({
      channelCount: 1,
      channelCountMode: 'explicit',
      channelInterpretation: 'discrete',
      processorOptions: { blockFrames: 4096, awaitInput: true },
    });
    expect(nodes[1].options).toMatchObject({ processorOptions: { blockFrames: 4096, awaitInput: false } });
    const seen: number[] = [];
    blocks.onblock = (input) => {
      seen.push(input.length);
      return Float32Array.of(0.5);
    };
    const block = new Float32Array(4096);
    nodes[0].port.onmessage!({ data: block });
    expect(seen).toEqual([4096]);
    expect([...nodes[0].port.sent[0]]).toEqual([0.5]);
    // The block goes back to the worklet to be filled again.
    expect(nodes[0].port.sent[1]).toEqual({ spare: block });
    blocks.takeInputAsItComes();
    expect(nodes[0].port.sent[2]).toBe(inputAsItComes);
    blocks.dispose();
    expect(nodes[0].port.closed).toBe(true);
    expect(nodes[0].disconnected).toBe(true);
  });

  it('a drain completes once the blocks ahead of the mark reached the page', async () => {
    const { context, nodes } = workletContext(async () => {});
    const blocks = await createBlockProcessor(context, 4096);
    const seen: number[] = [];
    blocks.onblock = (input) => void seen.push(input.length);
    let drained = false;
    const draining = blocks.drain().then(() => (drained = true));
    expect(nodes[0].port.sent).toEqual([drainRequest]);
    // The page thread fell behind: two whole blocks and the part block were still on their way.
    for (const frames of [4096, 4096, 1000]) nodes[0].port.onmessage!({ data: new Float32Array(frames) });
    await Promise.resolve();
    expect(drained).toBe(false);
    nodes[0].port.onmessage!({ data: drainedMark });
    await draining;
    expect(seen).toEqual([4096, 4096, 1000]);
  });

  it('a drain the audio thread never answers ends after its limit', async () => {
    vi.useFakeTimers();
    try {
      const { context } = workletContext(async () => {});
      const blocks = await createBlockProcessor(context, 4096);
      let drained = false;
      const draining = blocks.drain().then(() => (drained = true));
      await vi.advanceTimersByTimeAsync(drainLimitMs - 1);
      expect(drained).toBe(false);
      await vi.advanceTimersByTimeAsync(1);
      await draining;
      expect(drained).toBe(true);
    } finally {
      vi.useRealTimers();
    }
  });

  it('falls back to a script processor when the worklet cannot load', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const { context } = workletContext(async () => Promise.reject(new Error('blocked')));
    const blocks = await createBlockProcessor(context, 4096);
    expect(blocks.node).toBeInstanceOf(FakeProcessor);
    expect(blocks.node.channelInterpretation).toBe('discrete');
    expect(errors).toHaveBeenCalledWith('Audio worklet unavailable; recording through a script processor', expect.any(Error));
    blocks.onblock = () => Float32Array.of(0.25, 0.25);
    const output = (blocks.node as unknown as FakeProcessor).block(new Float32Array(4));
    expect([...output]).toEqual([0.25, 0.25, 0, 0]);
  });
});
