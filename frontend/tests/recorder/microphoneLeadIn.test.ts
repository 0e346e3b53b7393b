import { describe, expect, it } from 'vitest';
import { decodeLeadIn, joinLeadIn } from '@/recorder/microphoneLeadIn';
import { systemChunk } from '../support/fakeAudio';

const rate = 44100;

// Speech-like sound: noise that never repeats, at about a quarter of full scale.
function noise(frames: number, seed = 1): Int16Array {
  const out = new Int16Array(frames);
  let state = seed;
  for (let i = 0; i < frames; i++) {
    state = (Math.imul(state, 1103515245) + 12345) >>> 0;
    out[i] = ((state >>> 8) % 16000) - 8000;
  }
  return out;
}

function tone(frames: number, hz: number): Int16Array {
  return Int16Array.from({ length: frames }, (_, i) => Math.round(8000 * Math.sin((2 * Math.PI * hz * i) / rate)));
}

// The page's first block: the lead-in's sound from `at`, as the page's floats.
function blockOf(samples: Int16Array, at: number, frames = 4096): Float32Array {
  return Float32Array.from(samples.subarray(at, at + frames), (value) => value / 32768);
}

describe('joining the back end capture to the page first block', () => {
  it.each([{ clocksOffMs: 0 }, { clocksOffMs: 300 }, { clocksOffMs: -250 }, { clocksOffMs: 650 }, { clocksOffMs: 2800 }])(
    'finds the block by its sound with the clocks $clocksOffMs ms off',
    ({ clocksOffMs }) => {
      const leadIn = noise(5 * rate);
      const join = joinLeadIn(leadIn, blockOf(leadIn, 100_000), 100_000 + (clocksOffMs * rate) / 1000);
      expect(join.bySound).toBe(true);
      expect(join.before.length).toBe(100_000);
      expect([...join.before.subarray(0, 5)]).toEqual([...leadIn.subarray(0, 5)]);
    },
  );

  it('finds a block whose sound came through the page a little changed', () => {
    const leadIn = noise(3 * rate, 7);
    // A gain and a little noise of its own, as the web view's capture path gives.
    const first = blockOf(leadIn, 80_000).map((value, i) => 0.8 * value + ((i * 7919) % 13) / 32768 / 10);
    const join = joinLeadIn(leadIn, first, 80_000 + 5000);
    expect(join.bySound).toBe(true);
    expect(join.before.length).toBe(80_000);
  });

  it('a steady tone fits at every period: the place nearest the clocks is taken', () => {
    const leadIn = tone(3 * rate, 440);
    const join = joinLeadIn(leadIn, blockOf(leadIn, 100_000), 100_030);
    expect(join.bySound).toBe(true);
    expect(Math.abs(join.before.length - 100_000)).toBeLessThanOrEqual(2);
  });

  it('a silent block is placed by the clocks', () => {
    const leadIn = noise(3 * rate);
    const join = joinLeadIn(leadIn, new Float32Array(4096), 90_000.4);
    expect(join).toEqual({ before: leadIn.slice(0, 90_000), bySound: false });
  });

  it('a block of a sound the back end did not hear is placed by the clocks', () => {
    const leadIn = noise(3 * rate, 3);
    const join = joinLeadIn(leadIn, blockOf(noise(3 * rate, 11), 50_000), 60_000);
    expect(join.bySound).toBe(false);
    expect(join.before.length).toBe(60_000);
  });

  it('the clocks never place the block outside the lead-in', () => {
    const leadIn = noise(rate);
    expect(joinLeadIn(leadIn, new Float32Array(4096), 2 * rate).before.length).toBe(rate);
    expect(joinLeadIn(leadIn, new Float32Array(4096), -500).before.length).toBe(0);
    expect(joinLeadIn(leadIn, new Float32Array(0), 1000).before.length).toBe(1000);
  });

  it('a lead-in shorter than the probe is placed by the clocks', () => {
    const leadIn = noise(1000);
    const join = joinLeadIn(leadIn, blockOf(noise(rate), 0), 800);
    expect(join).toEqual({ before: leadIn.slice(0, 800), bySound: false });
  });
});

describe('the back end answer', () => {
  it('reads the samples, their rate and the first sample time', () => {
    const leadIn = decodeLeadIn({ pcm: systemChunk([1, -2, 32767, -32768]), sampleRate: rate, startedAtMs: 1234 });
    expect(leadIn).not.toBeNull();
    expect([...leadIn!.samples]).toEqual([1, -2, 32767, -32768]);
    expect(leadIn!.sampleRate).toBe(rate);
    expect(leadIn!.startedAtMs).toBe(1234);
  });

  it('none, or none heard, is no lead-in', () => {
    expect(decodeLeadIn(null)).toBeNull();
    expect(decodeLeadIn({ pcm: '', sampleRate: rate, startedAtMs: 1 })).toBeNull();
  });
});
