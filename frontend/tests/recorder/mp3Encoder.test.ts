// The recorder's MP3 stream must decode as one when two recordings are joined byte by byte: no
// ID3 tag, no Xing/Info frame, constant 128 kbit/s frames and no bit reservoir.
import { describe, expect, it } from 'vitest';
import { createMp3Encoder } from '@/recorder/mp3Encoder';
import { containsAscii, decodeMp3, hasFfmpeg, mp3Frames, probeChannels, toneStrength } from '../support/mp3';

const rate = 44100;

function tone(hz: number, frames: number, from = 0, amplitude = 12000): Int16Array {
  return Int16Array.from({ length: frames }, (_, i) => Math.round(amplitude * Math.sin((2 * Math.PI * hz * (from + i)) / rate)));
}

/** Encodes `seconds` in the recorder's 4,096-frame blocks; left and right tones (0: silence). */
function encode(channels: 1 | 2, seconds: number, leftHz: number, rightHz = 0): Uint8Array {
  const encoder = createMp3Encoder(channels, rate, 128);
  const parts: Uint8Array[] = [];
  for (let from = 0; from < seconds * rate; from += 4096) {
    const left = tone(leftHz, 4096, from);
    const right = rightHz ? tone(rightHz, 4096, from) : new Int16Array(4096);
    parts.push(channels === 2 ? encoder.encode(left, right) : encoder.encode(left));
  }
  parts.push(encoder.flush());
  const total = parts.reduce((n, p) => n + p.length, 0);
  const bytes = new Uint8Array(total);
  let at = 0;
  for (const part of parts) {
    bytes.set(part, at);
    at += part.length;
  }
  return bytes;
}

describe.each([
  ['stereo', 2 as const, 0],
  ['mono', 1 as const, 3],
])('the %s stream', (_, channels, mode) => {
  const bytes = encode(channels, 3, 440, 1000);

  it('is nothing but constant 128 kbit/s frames, every one self-contained', () => {
    const frames = mp3Frames(bytes);
    expect(frames.length).toBeGreaterThan(100);
    expect(new Set(frames.map((f) => f.size))).toEqual(new Set([417, 418]));
    expect(frames.every((f) => f.mode === mode)).toBe(true);
    expect(frames.filter((f) => f.mainDataBegin !== 0)).toEqual([]);
  });

  it.each(['ID3', 'Xing', 'Info'])('holds no %s bytes', (tag) => {
    expect(containsAscii(bytes, tag)).toBe(false);
  });

  it('answers the encoded bytes as unsigned bytes', () => {
    expect(bytes[0]).toBe(0xff);
  });
});

describe.skipIf(!hasFfmpeg)('decoding (ffmpeg)', () => {
  it('two streams joined byte by byte decode to the sum of their lengths', () => {
    const first = encode(2, 2, 440, 1000);
    const second = encode(2, 3, 660, 1500);
    const joined = new Uint8Array(first.length + second.length);
    joined.set(first);
    joined.set(second, first.length);
    const lengths = [first, second, joined].map((b) => decodeMp3(b, 2).length / 2);
    expect(lengths[2]).toBe(lengths[0] + lengths[1]);
    // Each part lasts about what was encoded (plus the encoder's delay and padding).
    expect(lengths[0] / rate).toBeGreaterThanOrEqual(2);
    expect(lengths[0] / rate).toBeLessThan(2 + 0.2);
  });

  it('keeps the left and the right channel apart (plain stereo)', () => {
    const bytes = encode(2, 2, 440, 0);
    expect(probeChannels(bytes)).toContain('channels=2');
    const pcm = decodeMp3(bytes, 2);
    expect(toneStrength(pcm, 2, 0, 440)).toBeGreaterThan(8000);
    expect(toneStrength(pcm, 2, 1, 440)).toBeLessThan(100);
  });

  it('a mono stream decodes as one channel at 44.1 kHz and 128 kbit/s', () => {
    const info = probeChannels(encode(1, 1, 440));
    expect(info).toContain('sample_rate=44100');
    expect(info).toContain('channels=1');
    expect(info).toContain('bit_rate=128000');
  });
});
