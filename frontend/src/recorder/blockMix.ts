// One block of a capture into the MP3 stream: the microphone alone, the system audio alone, or
// both as two channels (microphone left, system audio right).
import type { Mp3Encoder } from '@/recorder/mp3Encoder';
import { floatToInt16, peakOf, recorderSampleRate, roundHalfUp, systemAudioSampleRate, type SystemAudioQueue } from '@/recorder/pcm';

export interface CaptureSources {
  mic: boolean;
  system: boolean;
}

export interface MixedBlock {
  /** The encoder's output for the block (often empty: the encoder holds frames back). */
  bytes: Uint8Array;
  /** The block's loudest sample over the sources, of 32,767. */
  peak: number;
  /** Samples to play at the processor's output, if any. */
  played?: Float32Array;
}

// The microphone's samples of the block being mixed: the encoder copies them, so one array
// serves every block of the same length.
let micSamples: Int16Array<ArrayBuffer> = new Int16Array(0);

function micBlock(frames: number): Int16Array<ArrayBuffer> {
  if (micSamples.length !== frames) micSamples = new Int16Array(frames);
  return micSamples;
}

export function mixBlock(input: Float32Array, sources: CaptureSources, encoder: Mp3Encoder, takeSystem: (frames: number) => Int16Array): MixedBlock {
  const frames = input.length;
  const mic = micBlock(frames);
  if (sources.mic) floatToInt16(input, mic);
  else mic.fill(0);
  if (sources.mic && sources.system) {
    const system = takeSystem(frames);
    return { bytes: encoder.encode(mic, system), peak: peakOf(mic, system) };
  }
  if (sources.system) {
    const system = takeSystem(frames);
    const bytes = encoder.encode(system);
    // The processor's output carries the system audio, so the analyser (and the meter) see it.
    const played = new Float32Array(frames);
    for (let i = 0; i < frames; i++) played[i] = system[i] / 32768;
    return { bytes, peak: peakOf(mic, system), played };
  }
  return { bytes: encoder.encode(mic), peak: peakOf(mic) };
}

/** How long a block waits for the system audio of its time before it is mixed without it. */
export const systemWaitLimitMs = 2000;

/** The system samples (16 kHz) that cover `frames` recorder frames (1,486 for a block of 4,096). */
export function systemSamplesFor(frames: number): number {
  return roundHalfUp((systemAudioSampleRate / recorderSampleRate) * frames);
}

export interface BlockMixer {
  /** One block of the graph; answers the samples to play at the processor's output, if any. */
  add(input: Float32Array): Float32Array | void;
  /**
   * A block from before the system audio was captured (the microphone the back end heard before
   * the page ran): mixed with a silent system channel, in its place among the blocks, taking no
   * system samples.
   */
  addWithoutSystem(input: Float32Array): void;
  /** The input lost `frames` frames of time here: the system audio of that time is let go. */
  gap(frames: number): void;
  /** Mixes what became ready (a system chunk came, or a block waited its limit). */
  mixReady(): void;
  /** Blocks wait for their system audio. */
  readonly waiting: boolean;
  /** Waits up to `limitMs` for the system audio of the blocks still waiting, then mixes them all. */
  settle(limitMs?: number): Promise<void>;
  /** Forgets what waits. */
  clear(): void;
}

interface Waiting {
  mic: Int16Array;
  at: number;
  /** System samples to let go instead of mixing a block: the time of a gap in the input. */
  gapSamples?: number;
  /** A block of a time before the system audio was captured: its system channel is silence. */
  withoutSystem?: boolean;
}

export interface BlockMixerOptions {
  /** The encoded output of each block, in order, and its frames. */
  onMixed(block: MixedBlock, frames: number): void;
  /** The stretches whose system audio never came, as they end: their start and length in frames. */
  onSystemMissing?(atFrame: number, frames: number): void;
  now?: () => number;
  waitLimitMs?: number;
}

/**
 * The mix of a capture with system audio. The system audio reaches the page through the back end's
 * events, which wait on its user-interface thread, while the microphone's blocks come straight from
 * the audio graph: a stall of that thread (another program's server grab, a menu) holds the system
 * chunks back and then delivers them at once. A block therefore waits until the system audio of its
 * time has come (up to `waitLimitMs`) instead of being mixed with whatever is queued: mixed at once
 * it would take silence and push the late chunks behind the next blocks, a hole in the system sound
 * at every stall and the channels out of step from then on. The system stream is placed by position
 * (every block takes the samples of its length): a gap in the input lets the samples of that time
 * go when they come, so the channels stay in step. Without system audio a block is mixed at once.
 */
export function createBlockMixer(sources: CaptureSources, encoder: Mp3Encoder, queue: SystemAudioQueue, options: BlockMixerOptions): BlockMixer {
  const now = options.now ?? (() => Date.now());
  const limit = options.waitLimitMs ?? systemWaitLimitMs;
  let pending: Waiting[] = [];
  let mixedFrames = 0;
  let missingFrom = -1;
  let missingFrames = 0;
  let settled: (() => void) | null = null;

  function reportMissing(): void {
    if (missingFrames > 0) options.onSystemMissing?.(missingFrom, missingFrames);
    missingFrom = -1;
    missingFrames = 0;
  }

  function mixHead(head: Waiting): Float32Array | void {
    if (head.gapSamples !== undefined) {
      queue.skip(head.gapSamples);
      return;
    }
    const frames = head.mic.length;
    if (head.withoutSystem) {
      const block = encodeBlock(head.mic, new Int16Array(frames), sources, encoder);
      mixedFrames += frames;
      options.onMixed(block, frames);
      return block.played;
    }
    const wanted = systemSamplesFor(frames);
    const covered = Math.min(wanted, queue.length);
    const system = queue.takeBlock(frames);
    if (covered < wanted) {
      // What never came within the limit is silence. Should it still come, it follows (late)
      // rather than being let go: a stream that lost chunks on their way would otherwise let go
      // of the live sound after them, and every block from then on would miss its limit.
      const silentFrom = mixedFrames + Math.min(frames, roundHalfUp((covered * recorderSampleRate) / systemAudioSampleRate));
      if (missingFrames === 0) missingFrom = silentFrom;
      missingFrames += mixedFrames + frames - silentFrom;
    } else {
      reportMissing();
    }
    const block = encodeBlock(head.mic, system, sources, encoder);
    mixedFrames += frames;
    options.onMixed(block, frames);
    return block.played;
  }

  function mix(force: boolean): Float32Array | void {
    let played: Float32Array | void = undefined;
    while (pending.length > 0) {
      const head = pending[0];
      const ready =
        head.gapSamples !== undefined || head.withoutSystem === true || queue.length >= systemSamplesFor(head.mic.length) || now() - head.at >= limit;
      if (!ready && !force) break;
      pending.shift();
      played = mixHead(head) ?? played;
    }
    if (pending.length === 0 && settled) settled();
    return played;
  }

  return {
    add(input) {
      const frames = input.length;
      const mic = new Int16Array(frames);
      if (sources.mic) floatToInt16(input, mic);
      if (!sources.system) {
        const block = encodeBlock(mic, null, sources, encoder);
        mixedFrames += frames;
        options.onMixed(block, frames);
        return block.played;
      }
      pending.push({ mic, at: now() });
      return mix(false);
    },
    addWithoutSystem(input) {
      const mic = new Int16Array(input.length);
      if (sources.mic) floatToInt16(input, mic);
      pending.push({ mic, at: now(), withoutSystem: true });
      mix(false);
    },
    gap(frames) {
      if (!sources.system || frames <= 0) return;
      pending.push({ mic: new Int16Array(0), at: now(), gapSamples: systemSamplesFor(frames) });
      mix(false);
    },
    mixReady: () => void mix(false),
    get waiting() {
      return pending.length > 0;
    },
    async settle(limitMs = limit) {
      if (pending.length > 0) {
        await new Promise<void>((resolve) => {
          const timer = setTimeout(finish, limitMs);
          function finish() {
            clearTimeout(timer);
            settled = null;
            resolve();
          }
          settled = finish;
        });
      }
      mix(true);
      reportMissing();
    },
    clear() {
      pending = [];
      settled?.();
    },
  };
}

function encodeBlock(mic: Int16Array, system: Int16Array | null, sources: CaptureSources, encoder: Mp3Encoder): MixedBlock {
  if (sources.mic && sources.system) return { bytes: encoder.encode(mic, system!), peak: peakOf(mic, system!) };
  if (sources.system) {
    const bytes = encoder.encode(system!);
    const played = new Float32Array(system!.length);
    for (let i = 0; i < system!.length; i++) played[i] = system![i] / 32768;
    return { bytes, peak: peakOf(mic, system!), played };
  }
  return { bytes: encoder.encode(mic), peak: peakOf(mic) };
}
