// The pill's levels, computed from the recorded samples as the web platform's analyser node
// computes its byte spectrum: the last 64 samples under a Blackman window, the magnitude of each
// of the 32 bins (divided by 64), smoothed against the previous reading with a time constant of
// 0.8, in decibels, and -100..-30 dB mapped onto bytes 0..255. One reading per block.

export const fftSize = 64;
export const binCount = fftSize / 2;
export const smoothingTimeConstant = 0.8;
export const minDecibels = -100;
export const maxDecibels = -30;

const blackman = (() => {
  const a0 = 0.42;
  const a1 = 0.5;
  const a2 = 0.08;
  const window = new Float64Array(fftSize);
  for (let n = 0; n < fftSize; n++) window[n] = a0 - a1 * Math.cos((2 * Math.PI * n) / fftSize) + a2 * Math.cos((4 * Math.PI * n) / fftSize);
  return window;
})();

// Twiddle factors of the 64-point transform.
const cosines = Float64Array.from({ length: fftSize / 2 }, (_, k) => Math.cos((-2 * Math.PI * k) / fftSize));
const sines = Float64Array.from({ length: fftSize / 2 }, (_, k) => Math.sin((-2 * Math.PI * k) / fftSize));
const bitReversed = Uint8Array.from({ length: fftSize }, (_, i) => {
  let reversed = 0;
  for (let bit = 1, j = i; bit < fftSize; bit <<= 1, j >>= 1) reversed = (reversed << 1) | (j & 1);
  return reversed;
});

/** In-place radix-2 transform of 64 complex values. */
function fft(re: Float64Array, im: Float64Array): void {
  for (let i = 0; i < fftSize; i++) {
    const j = bitReversed[i];
    if (j > i) {
      [re[i], re[j]] = [re[j], re[i]];
      [im[i], im[j]] = [im[j], im[i]];
    }
  }
  for (let size = 2; size <= fftSize; size <<= 1) {
    const half = size >> 1;
    const step = fftSize / size;
    for (let start = 0; start < fftSize; start += size) {
      for (let k = 0; k < half; k++) {
        const wr = cosines[k * step];
        const wi = sines[k * step];
        const a = start + k;
        const b = a + half;
        const tr = re[b] * wr - im[b] * wi;
        const ti = re[b] * wi + im[b] * wr;
        re[b] = re[a] - tr;
        im[b] = im[a] - ti;
        re[a] += tr;
        im[a] += ti;
      }
    }
  }
}

export interface LevelSpectrum {
  /** Takes a block's samples (16-bit); the reading covers the last 64 samples fed so far. */
  feed(samples: Int16Array): void;
  /** The bytes of the last reading (32). */
  readonly bytes: Uint8Array<ArrayBuffer>;
  /** The bytes of the last reading into `into` (as many as it holds). */
  getByteFrequencyData(into: Uint8Array): void;
  /** Forgets the samples and the smoothing (a new capture). */
  reset(): void;
}

export function createLevelSpectrum(): LevelSpectrum {
  const recent = new Float64Array(fftSize);
  const smoothed = new Float64Array(binCount);
  const bytes = new Uint8Array(binCount);
  const re = new Float64Array(fftSize);
  const im = new Float64Array(fftSize);

  function remember(samples: Int16Array): void {
    if (samples.length >= fftSize) {
      for (let i = 0; i < fftSize; i++) recent[i] = samples[samples.length - fftSize + i] / 32768;
      return;
    }
    recent.copyWithin(0, samples.length);
    for (let i = 0; i < samples.length; i++) recent[fftSize - samples.length + i] = samples[i] / 32768;
  }

  function feed(samples: Int16Array): void {
    remember(samples);
    for (let n = 0; n < fftSize; n++) {
      re[n] = recent[n] * blackman[n];
      im[n] = 0;
    }
    fft(re, im);
    const range = maxDecibels - minDecibels;
    for (let k = 0; k < binCount; k++) {
      const magnitude = Math.hypot(re[k], im[k]) / fftSize;
      const value = smoothingTimeConstant * smoothed[k] + (1 - smoothingTimeConstant) * magnitude;
      smoothed[k] = Number.isFinite(value) ? value : 0;
      const decibels = smoothed[k] > 0 ? 20 * Math.log10(smoothed[k]) : -Infinity;
      bytes[k] = Math.max(0, Math.min(255, Math.floor((255 / range) * (decibels - minDecibels))));
    }
  }

  return {
    feed,
    bytes,
    getByteFrequencyData(into) {
      into.set(bytes.subarray(0, Math.min(into.length, binCount)));
    },
    reset() {
      recent.fill(0);
      smoothed.fill(0);
      bytes.fill(0);
    },
  };
}
