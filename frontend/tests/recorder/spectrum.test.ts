import { describe, expect, it } from 'vitest';
import { createLevelSpectrum } from '@/recorder/spectrum';

// The analyser's byte spectrum computed the plain way: a direct DFT of the last 64 samples under
// a Blackman window, |X[k]| / 64, smoothed with 0.8, in dB, -100..-30 dB onto 0..255.
function reference(blocks: Int16Array[]): number[] {
  const n = 64;
  let smoothed = new Array<number>(32).fill(0);
  let recent = new Array<number>(n).fill(0);
  for (const block of blocks) {
    recent = [...recent, ...Array.from(block, (v) => v / 32768)].slice(-n);
    const next: number[] = [];
    for (let k = 0; k < 32; k++) {
      let re = 0;
      let im = 0;
      for (let t = 0; t < n; t++) {
        const w = 0.42 - 0.5 * Math.cos((2 * Math.PI * t) / n) + 0.08 * Math.cos((4 * Math.PI * t) / n);
        re += recent[t] * w * Math.cos((2 * Math.PI * k * t) / n);
        im -= recent[t] * w * Math.sin((2 * Math.PI * k * t) / n);
      }
      next.push(0.8 * smoothed[k] + 0.2 * (Math.hypot(re, im) / n));
    }
    smoothed = next;
  }
  return smoothed.map((value) => {
    const db = value > 0 ? 20 * Math.log10(value) : -Infinity;
    return Math.max(0, Math.min(255, Math.floor((255 / 70) * (db + 100))));
  });
}

const sine = (bin: number, amplitude: number, length = 4096) =>
  Int16Array.from({ length }, (_, i) => Math.round(amplitude * Math.sin((2 * Math.PI * bin * i) / 64)));
const noise = (length: number, seed: number) => {
  let state = seed;
  return Int16Array.from({ length }, () => {
    state = (state * 1103515245 + 12345) % 2147483648;
    return (state % 20000) - 10000;
  });
};

describe('the level spectrum', () => {
  it.each([
    ['silence', [new Int16Array(4096)]],
    ['a full-scale sine at bin 3', [sine(3, 32767)]],
    ['a full-scale sine at bin 17', [sine(17, 32767)]],
    ['a quiet sine at bin 8', [sine(8, 30)]],
    ['noise', [noise(4096, 7)]],
    ['a loud block, then silence (smoothing)', [sine(5, 32767), new Int16Array(4096)]],
    ['silence, then a quiet block (smoothing)', [new Int16Array(4096), sine(10, 300)]],
    ['a block shorter than the window', [sine(2, 20000), noise(20, 3)]],
  ])('%s reads as the analyser would', (_, blocks) => {
    const spectrum = createLevelSpectrum();
    for (const block of blocks) spectrum.feed(block);
    const expected = reference(blocks);
    const actual = Array.from(spectrum.bytes);
    // A byte apart at most, where the plain sums round a floor differently.
    actual.forEach((byte, k) => expect(Math.abs(byte - expected[k]), `bin ${k}`).toBeLessThanOrEqual(1));
  });

  it.each([3, 11, 20])('silence reads 0 and a full-scale sine at bin %s reads 255 there', (bin) => {
    const spectrum = createLevelSpectrum();
    spectrum.feed(new Int16Array(4096));
    expect(Array.from(spectrum.bytes)).toEqual(new Array(32).fill(0));
    spectrum.feed(sine(bin, 32767));
    expect(spectrum.bytes[bin]).toBe(255);
    expect(spectrum.bytes[bin + 5]).toBeLessThan(spectrum.bytes[bin]);
  });

  it('smooths over blocks: a sound that stops fades, and a reset forgets it', () => {
    const spectrum = createLevelSpectrum();
    spectrum.feed(sine(4, 3000));
    const loud = spectrum.bytes[4];
    spectrum.feed(new Int16Array(4096));
    const fading = spectrum.bytes[4];
    expect(fading).toBeLessThan(loud);
    expect(fading).toBeGreaterThan(loud - 10);
    spectrum.reset();
    spectrum.feed(new Int16Array(4096));
    expect(spectrum.bytes[4]).toBe(0);
  });
});
