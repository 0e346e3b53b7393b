// Where a recorder page's MP3 stream can be continued by another page: the stream's whole frames
// and the timeline frame a successor's stream begins at.
//
// A fresh encoder's first frame carries its start-up delay (under 1152 samples of near-silence)
// before the audio, and the frames it has put out hold the audio fed to it only up to that delay
// short of their end. A page that takes over from a lost one therefore begins one frame before
// the lost page's last whole frame ends and drops its own first frame: what the two streams hold,
// joined frame by frame, is the timeline without a gap or a doubled stretch at the join.

import type { Mp3Encoder } from '@/recorder/mp3Encoder';

/** The samples of one MPEG-1 Layer III frame. */
export const samplesPerFrame = 1152;

const bitRates = [0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320];
const sampleRates = [44100, 48000, 32000];

/** The length of the MPEG-1 Layer III frame whose header starts `bytes` at `at`; 0 for no header. */
export function frameLength(bytes: Uint8Array, at: number): number {
  if (at + 3 > bytes.length || bytes[at] !== 0xff || (bytes[at + 1] & 0xfe) !== 0xfa) return 0;
  const bitRate = bitRates[bytes[at + 2] >> 4];
  const sampleRate = sampleRates[(bytes[at + 2] >> 2) & 3];
  if (!bitRate || !sampleRate) return 0;
  return Math.floor((144 * bitRate * 1000) / sampleRate) + ((bytes[at + 2] >> 1) & 1);
}

export interface FramedEncoder extends Mp3Encoder {
  /** The whole frames the encoder has put out so far, the one dropped included; null when its bytes are not MPEG frames. */
  wholeFrames(): number | null;
}

/**
 * `encoder`'s bytes, counted frame by frame; with `continuation` its first frame is left out (the
 * stream goes on another page's).
 */
export function framedEncoder(encoder: Mp3Encoder, continuation: boolean): FramedEncoder {
  const none: Uint8Array = new Uint8Array(0);
  let frames = 0;
  // The bytes after the last whole frame counted; none once the bytes are not frames.
  let tail: Uint8Array = none;
  let counting = true;
  // While the first frame is left out: the bytes held until it is whole.
  let dropping = continuation;
  let held: Uint8Array = none;

  function count(bytes: Uint8Array): void {
    if (!counting) return;
    tail = joined(tail, bytes);
    let at = 0;
    while (at + 3 <= tail.length) {
      const length = frameLength(tail, at);
      if (length === 0) {
        // Not the stream this reads: nothing more is counted.
        counting = false;
        break;
      }
      if (at + length > tail.length) break;
      frames++;
      at += length;
    }
    tail = counting ? tail.slice(at) : none;
  }

  function take(bytes: Uint8Array): Uint8Array {
    if (bytes.length === 0) return bytes;
    count(bytes);
    if (!dropping) return bytes;
    held = joined(held, bytes);
    const first = frameLength(held, 0);
    if (first === 0 && held.length >= 3) {
      dropping = false;
      return held;
    }
    if (first === 0 || held.length < first) return none;
    dropping = false;
    return held.subarray(first);
  }

  return {
    encode: (left, right) => take(encoder.encode(left, right)),
    flush: () => take(encoder.flush()),
    wholeFrames: () => (counting ? frames : null),
  };
}

function joined(a: Uint8Array, b: Uint8Array): Uint8Array {
  if (a.length === 0) return b;
  const out = new Uint8Array(a.length + b.length);
  out.set(a);
  out.set(b, a.length);
  return out;
}

/** The timeline frame a successor's stream begins at, for a stream that began at `from`. */
export function continuationFrame(from: number, wholeFrames: number): number {
  return from + Math.max(0, wholeFrames - 1) * samplesPerFrame;
}
