import { describe, expect, it } from 'vitest';
import { centerOutBars, pillBars } from '@/recorder/centerOutBars';
import { barHeightPercent, barScale, formatTimer } from '@/recorder/pillFormat';
import { decodeSystemAudioChunk, floatToInt16, resampleLinear, roundHalfUp, SystemAudioQueue } from '@/recorder/pcm';
import { systemChunk } from '../support/fakeAudio';

describe('floatToInt16', () => {
  it.each([
    [1, 32767],
    [-1, -32768],
    [0.5, 16383],
    [-0.5, -16384],
    [0, 0],
    [1.5, 32767],
    [-1.5, -32768],
    [1e-6, 0],
    [-1e-6, 0],
    [0.99999, 32766],
    [NaN, 0],
  ])('%s becomes %s', (value, sample) => {
    expect(floatToInt16(Float32Array.of(value))[0]).toBe(sample);
  });
});

describe('roundHalfUp', () => {
  it.each([
    [0.5, 1],
    [1.5, 2],
    [-0.5, 0],
    [-1.5, -1],
    [2.4999, 2],
    [-2.6, -3],
  ])('%s rounds to %s', (value, rounded) => {
    expect(roundHalfUp(value)).toBe(rounded);
  });
});

describe('resampleLinear', () => {
  it('holds the last input beyond it', () => {
    expect([...resampleLinear(Int16Array.of(0, 1000), 16000, 44100)]).toEqual([0, 363, 726, 1000, 1000, 1000]);
  });

  it.each([
    [1486, 4096],
    [100, 276],
    [1, 3],
    [0, 0],
  ])('%s inputs give %s outputs', (inputs, outputs) => {
    expect(resampleLinear(new Int16Array(inputs), 16000, 44100)).toHaveLength(outputs);
  });

  it('hands equal rates back unchanged', () => {
    const input = Int16Array.of(1, 2, 3);
    expect(resampleLinear(input, 44100, 44100)).toBe(input);
  });

  it('keeps the full 16-bit range', () => {
    expect([...resampleLinear(Int16Array.of(-32768, 32767), 16000, 44100)]).toEqual([-32768, -8991, 14786, 32767, 32767, 32767]);
  });
});

describe('decodeSystemAudioChunk', () => {
  it('reads little-endian signed samples', () => {
    expect([...decodeSystemAudioChunk(systemChunk([0, 1, -1, 32767, -32768, 256]))]).toEqual([0, 1, -1, 32767, -32768, 256]);
  });

  it('ignores a trailing odd byte', () => {
    expect([...decodeSystemAudioChunk(btoa('\x01\x00\x02'))]).toEqual([1]);
  });
});

describe('SystemAudioQueue', () => {
  const ramp = (n: number, from = 0) => Int16Array.from({ length: n }, (_, i) => from + i);

  it('an empty queue gives a silent block', () => {
    const block = new SystemAudioQueue().takeBlock(4096);
    expect(block).toHaveLength(4096);
    expect(block.every((v) => v === 0)).toBe(true);
  });

  it('covers the whole block with 1,486 samples and keeps the surplus', () => {
    const queue = new SystemAudioQueue();
    queue.push(new Int16Array(1000).fill(500));
    queue.push(new Int16Array(1000).fill(500));
    const block = queue.takeBlock(4096);
    expect(block.every((v) => v === 500)).toBe(true);
    expect(queue.length).toBe(2000 - 1486);
  });

  it('with 100 samples fills the first 276 frames and leaves the rest silent', () => {
    const queue = new SystemAudioQueue();
    queue.push(new Int16Array(100).fill(-700));
    const block = queue.takeBlock(4096);
    expect(block.slice(0, 276).every((v) => v === -700)).toBe(true);
    expect(block.slice(276).every((v) => v === 0)).toBe(true);
    expect(queue.length).toBe(0);
  });

  it('takes across chunk borders in order', () => {
    const queue = new SystemAudioQueue();
    queue.push(ramp(3, 0));
    queue.push(ramp(4, 3));
    queue.push(new Int16Array(0));
    queue.push(ramp(2, 7));
    expect([...queue.take(2)]).toEqual([0, 1]);
    expect([...queue.take(5)]).toEqual([2, 3, 4, 5, 6]);
    expect([...queue.take(10)]).toEqual([7, 8]);
    expect(queue.length).toBe(0);
  });

  it('resamples each block from its own start', () => {
    const queue = new SystemAudioQueue();
    queue.push(ramp(1486 * 2));
    const first = queue.takeBlock(4096);
    const second = queue.takeBlock(4096);
    expect(first[0]).toBe(0);
    expect(second[0]).toBe(1486);
    // The block-local resampler holds the block's last input at its very end.
    expect(first[4095]).toBe(1485);
  });
});

describe('centerOutBars', () => {
  it.each([
    [[0.1, 0.2], 0, []],
    [[], 3, [0, 0, 0]],
    [[1, 0, 0], 3, [0.5, 1, 0.5]],
    [[0.2, 0.4, 0.6, 0.8], 4, [0.5, 0.3, 0.2, 0.4]],
    [[0.5], 3, [0.5, 0.5, 0.5]],
  ])('%j into %s bars', (levels, n, bars) => {
    const result = centerOutBars(levels, n);
    expect(result).toHaveLength(bars.length);
    result.forEach((value, i) => expect(value).toBeCloseTo(bars[i], 10));
  });

  it('places buckets from the middle outward, odd ones left first', () => {
    // Five buckets of one level each, values 1..5: mid gets bucket 0; then left, right, left, right.
    const raw = centerOutBars([1, 2, 3, 4, 5], 5).map((v, i) => (i === 2 ? v : 2 * v - 1));
    expect(raw).toEqual([4, 2, 1, 3, 5]);
  });

  it('the pill bars are buckets 0-5, 6-12 and 13-19 of the first 20 levels', () => {
    const levels = [...new Array(6).fill(0.6), ...new Array(7).fill(0.2), ...new Array(7).fill(1), 0.9, 0.9];
    const [left, middle, right] = pillBars(levels);
    expect(middle).toBeCloseTo(0.6);
    expect(left).toBeCloseTo((0.2 + 0.6) / 2);
    expect(right).toBeCloseTo((1 + 0.6) / 2);
  });
});

describe('pill display', () => {
  it.each([
    [0, '00:00'],
    [59, '00:59'],
    [65, '01:05'],
    [3600, '60:00'],
    [3690, '61:30'],
    [3725, '62:05'],
    [-3, '00:00'],
  ])('%s seconds read %s', (seconds, text) => expect(formatTimer(seconds)).toBe(text));

  it.each([
    [0, 12],
    [0.001, 12],
    [0.25, 75],
    [1, 100],
    [0.5, 100],
  ])('level %s is a bar of %s %%', (value, height) => {
    expect(barHeightPercent(value)).toBeCloseTo(height);
  });

  it.each([
    [0, 0.12],
    [0.0005, 0.12],
    [0.25, 14 / 18],
    [0.26, 14 / 18],
    [0.27, 14 / 18],
    [0.3, 15 / 18],
    [1, 1],
  ])('level %s scales its bar to %s, a whole number of pixels of the 18 px row or the floor', (value, scale) => {
    expect(barScale(value)).toBeCloseTo(scale, 10);
  });
});
