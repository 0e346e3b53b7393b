import { describe, expect, it } from 'vitest';
import { centerOutBars, pillBars } from '@/recorder/centerOutBars';
import { barHeightPercent, barScale, formatTimer } from '@/recorder/pillFormat';
import { decodeSystemAudioChunk, roundHalfUp } from '@/recorder/pcm';
import { systemChunk } from '../support/fakeAudio';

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

describe('decodeSystemAudioChunk', () => {
  it('reads little-endian signed samples', () => {
    expect([...decodeSystemAudioChunk(systemChunk([0, 1, -1, 32767, -32768, 256]))]).toEqual([0, 1, -1, 32767, -32768, 256]);
  });

  it('ignores a trailing odd byte', () => {
    expect([...decodeSystemAudioChunk(btoa('\x01\x00\x02'))]).toEqual([1]);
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
