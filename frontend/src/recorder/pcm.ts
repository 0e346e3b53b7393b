// Sample arithmetic of the recorder: microphone floats to 16-bit, the back end's system-audio
// chunks, the block-local linear resampler and the queue that feeds system audio into blocks.

/** The recorder's sample rate: the audio context, the encoder and the MP3 stream. */
export const recorderSampleRate = 44_100;

/** The rate of the back end's system-audio chunks. */
export const systemAudioSampleRate = 16_000;

/** Rounds to the nearest integer, halves toward positive infinity. */
export function roundHalfUp(value: number): number {
  return Math.floor(value + 0.5);
}

/**
 * Web-audio floats to signed 16-bit: clamped to -1..1, negative values scaled by 32768 and the
 * others by 32767, truncated toward zero (1.0 gives 32767, -1.0 gives -32768, 0.5 gives 16383).
 */
export function floatToInt16(input: Float32Array, output = new Int16Array(input.length)): Int16Array {
  for (let i = 0; i < input.length; i++) {
    const clamped = Math.max(-1, Math.min(1, input[i]));
    output[i] = Math.trunc(clamped < 0 ? clamped * 32768 : clamped * 32767);
  }
  return output;
}

/** A system-audio event's payload (standard Base64 of 16-bit little-endian samples) as samples. */
export function decodeSystemAudioChunk(base64: string): Int16Array {
  const text = atob(base64);
  const samples = new Int16Array(text.length >> 1);
  for (let i = 0; i < samples.length; i++) {
    const value = text.charCodeAt(2 * i) | (text.charCodeAt(2 * i + 1) << 8);
    samples[i] = value >= 0x8000 ? value - 0x10000 : value;
  }
  return samples;
}

/**
 * Linear resampling of one block, with no state carried between calls: round(k / r) outputs for k
 * inputs (r = from / to), each interpolated between its two neighbours; the last input is held for
 * outputs beyond it.
 */
export function resampleLinear(input: Int16Array, fromRate: number, toRate: number): Int16Array {
  if (fromRate === toRate) return input;
  const k = input.length;
  if (k === 0) return new Int16Array(0);
  const ratio = fromRate / toRate;
  const output = new Int16Array(roundHalfUp(k / ratio));
  for (let j = 0; j < output.length; j++) {
    const position = j * ratio;
    const i = Math.floor(position);
    const i2 = Math.min(i + 1, k - 1);
    const f = position - i;
    output[j] = roundHalfUp(input[i] * (1 - f) + input[i2] * f);
  }
  return output;
}

/**
 * The system audio waiting for the next blocks, oldest first, at 16 kHz. It has no size limit:
 * one block takes 1,486 samples, a hair under the 16,000 a second that arrive, so a slowly growing
 * backlog waits here rather than being dropped.
 */
export class SystemAudioQueue {
  private chunks: Int16Array[] = [];
  /** Samples of chunks[0] already taken. */
  private offset = 0;
  private queued = 0;
  /** Samples still to be let go as they arrive: their time is already in the stream without them. */
  private skipping = 0;

  get length(): number {
    return this.queued;
  }

  push(samples: Int16Array): void {
    if (this.skipping > 0) {
      const skipped = Math.min(this.skipping, samples.length);
      this.skipping -= skipped;
      samples = samples.subarray(skipped);
    }
    if (samples.length === 0) return;
    this.chunks.push(samples);
    this.queued += samples.length;
  }

  clear(): void {
    this.chunks = [];
    this.offset = 0;
    this.queued = 0;
    this.skipping = 0;
  }

  /** Lets the next `count` samples go: those queued first, then as many of those still to come. */
  skip(count: number): void {
    const now = this.take(count).length;
    this.skipping += count - now;
  }

  /** Removes and answers up to `count` samples from the front. */
  take(count: number): Int16Array {
    const taken = new Int16Array(Math.min(count, this.queued));
    let filled = 0;
    while (filled < taken.length) {
      const head = this.chunks[0];
      const part = Math.min(head.length - this.offset, taken.length - filled);
      taken.set(head.subarray(this.offset, this.offset + part), filled);
      filled += part;
      this.offset += part;
      if (this.offset === head.length) {
        this.chunks.shift();
        this.offset = 0;
      }
    }
    this.queued -= taken.length;
    return taken;
  }

  /**
   * The system channel of one block of `frames` recorder frames: as many queued samples as cover
   * the block at 16 kHz, resampled to 44.1 kHz from the block's start. A short queue leaves the rest
   * of the block silent; nothing waits for more data and nothing is stretched.
   */
  takeBlock(frames: number): Int16Array {
    const block = new Int16Array(frames);
    if (this.queued === 0) return block;
    const wanted = roundHalfUp((systemAudioSampleRate / recorderSampleRate) * frames);
    const resampled = resampleLinear(this.take(wanted), systemAudioSampleRate, recorderSampleRate);
    block.set(resampled.length > frames ? resampled.subarray(0, frames) : resampled);
    return block;
  }
}

/** The largest absolute sample value of the blocks. */
export function peakOf(...blocks: Int16Array[]): number {
  let peak = 0;
  for (const block of blocks) {
    for (let i = 0; i < block.length; i++) {
      const value = Math.abs(block[i]);
      if (value > peak) peak = value;
    }
  }
  return peak;
}
