// The back end's streams cut into the recorder's blocks of 4,096 timeline frames. The microphone
// stream (44.1 kHz) drives the blocks when the capture has it, the system stream (16 kHz) otherwise.
// The system samples of a block are those of its time on the shared timeline (frame F is system
// position F × 16000 / 44100), interpolated between neighbours at each frame's exact position:
// nothing is counted per block, so the channels keep their time over any length, and a block's
// seam is no different from any other pair of frames.
import { encodeBlock, type CaptureSources, type MixedBlock } from '@/recorder/blockMix';
import type { Mp3Encoder } from '@/recorder/mp3Encoder';
import { recorderSampleRate, roundHalfUp, systemAudioSampleRate } from '@/recorder/pcm';
import { SampleStream } from '@/recorder/sampleStream';

/** Frames per block: about 92.9 ms at 44.1 kHz. */
export const blockFrames = 4096;

/**
 * How far the system stream may fall behind the microphone stream before a block is mixed without
 * the system sound it lacks (which is then silence): the back end sends both as they are captured,
 * so a longer lag is a stream that stopped.
 */
export const systemLagLimitFrames = recorderSampleRate;

/**
 * How long the system stream must have brought nothing before its lag counts as a stop. A page that
 * attaches late is sent each source's backlog in turn: the microphone's seconds arrive a moment
 * before the system's, and that lag is no stop.
 */
export const systemStallMs = 1000;

export type StreamSource = 'microphone' | 'system';

export interface FedBlock extends MixedBlock {
  frames: number;
  /** The timeline frame after the block's last: everything before it was fed to the encoder. */
  endFrame: number;
  /** The samples the levels are read from: the microphone's, or the system sound's without one. */
  levelSamples: Int16Array;
}

export interface CaptureFeedOptions {
  sources: CaptureSources;
  /** The timeline frame the page's streams begin at. */
  from: number;
  encoder: Mp3Encoder;
  onBlock(block: FedBlock): void;
  /** Where the streams lacked sound that was then silence: the source, start frame and length. */
  onSilence?(source: StreamSource, atFrame: number, frames: number): void;
  /** Milliseconds of a monotonic clock (tests pass their own). */
  now?(): number;
}

export interface CaptureFeed {
  /** A chunk of one source whose first sample has index `at` (in that source's rate). */
  push(source: StreamSource, at: number, samples: Int16Array): void;
  /** The timeline frame up to which the driving stream has come. */
  receivedFrames(): number;
  /** The next sample index expected of a source. */
  expected(source: StreamSource): number;
  /** Mixes everything that came, the last block cut short where the stream ends. */
  finish(): void;
}

// Timeline frames to system positions as integers: 16000 / 44100 = 160 / 441.
const systemNumerator = systemAudioSampleRate / 100;
const systemDenominator = recorderSampleRate / 100;

/** System sample index at or before timeline frame `frame`. */
const systemFloorOf = (frame: number) => Math.floor((frame * systemNumerator) / systemDenominator);
/** The first system sample of timeline frame `frame`'s time: round(frame × 16000 / 44100). */
export const systemStartOf = (frame: number) => roundHalfUp((frame * systemNumerator) / systemDenominator);
/** The timeline frame that system sample `index` begins (the inverse of `systemStartOf`). */
const framesCoveredBy = (index: number) => roundHalfUp((index * systemDenominator) / systemNumerator);
/** How many system samples a block ending at `end` needs (the last frame's right neighbour). */
const systemNeededFor = (end: number) => systemFloorOf(end - 1) + 2;

const clamp16 = (value: number) => Math.max(-32768, Math.min(32767, value));

export function createCaptureFeed(options: CaptureFeedOptions): CaptureFeed {
  const { sources, encoder } = options;
  const mic = new SampleStream(options.from);
  const system = new SampleStream(systemStartOf(options.from));
  let next = options.from;
  const now = options.now ?? (() => performance.now());
  // When the system stream last brought samples (or the feed began).
  let systemAdvancedAt = now();
  // A run of system sound that never came: where it began and how long it is, in frames.
  let missingFrom = -1;
  let missingFrames = 0;

  function reportMissing(): void {
    if (missingFrames > 0) options.onSilence?.('system', missingFrom, missingFrames);
    missingFrom = -1;
    missingFrames = 0;
  }

  function systemReceivedFrames(): number {
    return framesCoveredBy(system.expected);
  }

  function receivedFrames(): number {
    return sources.mic ? mic.expected : systemReceivedFrames();
  }

  // The system channel of timeline frames [from, from + frames): each frame's exact position in the
  // system stream, between its two neighbours; the stream's last sample is held past its end.
  function systemBlock(from: number, frames: number): Int16Array {
    const block = new Int16Array(frames);
    const end = system.expected;
    for (let j = 0; j < frames; j++) {
      const scaled = (from + j) * systemNumerator;
      const i = Math.floor(scaled / systemDenominator);
      if (i >= end) break;
      const left = system.at(i);
      const right = i + 1 < end ? system.at(i + 1) : left;
      const fraction = (scaled - i * systemDenominator) / systemDenominator;
      block[j] = clamp16(roundHalfUp(left + (right - left) * fraction));
    }
    return block;
  }

  function micBlock(from: number, frames: number): Int16Array {
    const block = new Int16Array(frames);
    mic.read(from, block);
    return block;
  }

  function mixBlock(frames: number): void {
    const from = next;
    const micSamples = sources.mic ? micBlock(from, frames) : null;
    const systemSamples = sources.system ? systemBlock(from, frames) : null;
    const mixed = encodeBlock(sources, encoder, micSamples, systemSamples);
    next = from + frames;
    mic.release(next);
    system.release(systemFloorOf(next));
    options.onBlock({ ...mixed, frames, endFrame: next, levelSamples: (micSamples ?? systemSamples)! });
  }

  // Whether the block from `next` can be mixed now; in a capture of both sources, a system stream
  // that lags too far is made up with silence here.
  function ready(frames: number, ending: boolean): boolean {
    const end = next + frames;
    if (!sources.mic) return ending || system.expected >= systemNeededFor(end);
    if (mic.expected < end) return false;
    if (!sources.system) return true;
    // At the end the stream's last sample stands in for its right neighbour.
    const needed = ending ? systemStartOf(end) : systemNeededFor(end);
    if (system.expected >= needed) {
      if (missingFrames > 0 && !ending) reportMissing();
      return true;
    }
    if (!ending && (mic.expected - systemReceivedFrames() <= systemLagLimitFrames || now() - systemAdvancedAt < systemStallMs)) return false;
    const silentFrom = Math.max(next, systemReceivedFrames());
    if (silentFrom < end) {
      if (missingFrames === 0) missingFrom = silentFrom;
      missingFrames += end - silentFrom;
    }
    system.fillTo(systemStartOf(end));
    return true;
  }

  function pump(): void {
    while (ready(blockFrames, false)) mixBlock(blockFrames);
  }

  function onHole(source: StreamSource, at: number, filled: number): void {
    const rate = source === 'microphone' ? recorderSampleRate : systemAudioSampleRate;
    const frames = Math.round((filled * recorderSampleRate) / rate);
    const atFrame = source === 'microphone' ? at : framesCoveredBy(at);
    options.onSilence?.(source, atFrame, frames);
  }

  return {
    push(source, at, samples) {
      if (source === 'microphone' && !sources.mic) return;
      if (source === 'system' && !sources.system) return;
      const stream = source === 'microphone' ? mic : system;
      const holeAt = stream.expected;
      const arrival = stream.push(at, samples);
      if (source === 'system' && samples.length > 0) systemAdvancedAt = now();
      if (arrival.filled > 0) onHole(source, holeAt, arrival.filled);
      pump();
    },
    receivedFrames,
    expected: (source) => (source === 'microphone' ? mic.expected : system.expected),
    finish() {
      pump();
      const end = receivedFrames();
      while (end - next >= blockFrames) {
        ready(blockFrames, true);
        mixBlock(blockFrames);
      }
      if (end > next) {
        ready(end - next, true);
        mixBlock(end - next);
      }
      reportMissing();
    },
  };
}
