import { describe, expect, it } from 'vitest';
import { blockFrames, createCaptureFeed, systemStartOf } from '@/recorder/captureFeed';
import type { Mp3Encoder } from '@/recorder/mp3Encoder';
import { SampleStream } from '@/recorder/sampleStream';

describe('SampleStream', () => {
  it.each([
    ['in order', [[0, 4]], 0, 4, [0, 0]],
    [
      'an overlap sent again',
      [
        [0, 4],
        [2, 4],
      ],
      0,
      6,
      [2, 0],
    ],
    [
      'a stretch it already has',
      [
        [0, 6],
        [1, 3],
      ],
      0,
      6,
      [3, 0],
    ],
    [
      'a hole',
      [
        [0, 2],
        [5, 1],
      ],
      0,
      6,
      [0, 3],
    ],
    ['a start after 0', [[10, 2]], 10, 12, [0, 0]],
    ['a chunk from before the start', [[7, 5]], 10, 12, [3, 0]],
  ])('%s', (_, chunks, from, expected, [dropped, filled]) => {
    const stream = new SampleStream(from, 4);
    let last = { dropped: 0, filled: 0 };
    for (const [at, count] of chunks)
      last = stream.push(
        at,
        Int16Array.from({ length: count }, (_, i) => 100 + at + i),
      );
    expect(stream.expected).toBe(expected);
    expect(last).toEqual({ dropped, filled });
    // Every sample held is the one sent for its index, silence in a hole.
    for (let i = from; i < expected; i++) {
      const sent = chunks.some(([at, count]) => i >= at && i < at + count);
      expect(stream.at(i)).toBe(sent ? 100 + i : 0);
    }
  });

  it('grows and moves what it holds as samples are let go', () => {
    const stream = new SampleStream(0, 8);
    for (let i = 0; i < 100; i++) {
      stream.push(
        i * 5,
        Int16Array.from({ length: 5 }, (_, k) => i * 5 + k),
      );
      stream.release(i * 5 - 10);
    }
    const into = new Int16Array(10);
    stream.read(490, into);
    expect([...into]).toEqual([490, 491, 492, 493, 494, 495, 496, 497, 498, 499]);
    expect(stream.at(10)).toBe(0);
  });
});

describe('the system channel over an hour', () => {
  // A fixed count of system samples a block (1,486 of 4,096) drifts 52 ppm: two blocks an hour.
  it('a mark in the system sound after an hour lies where its time is', () => {
    const blocks = Math.ceil((3600 * 44100) / blockFrames);
    const frames = blocks * blockFrames;
    const marks = [1000, Math.floor((frames / 2) * (160 / 441)), Math.floor((frames - 10 * blockFrames) * (160 / 441))];
    // The loudest frame of each mark.
    const found: { frame: number; value: number }[] = [];
    let fed = 0;
    const encoder: Mp3Encoder = {
      encode(left, right) {
        for (let i = 0; i < right!.length; i++) {
          if (right![i] <= 1000) continue;
          const last = found.at(-1);
          if (!last || fed + i > last.frame + 10) found.push({ frame: fed + i, value: right![i] });
          else if (right![i] > last.value) found[found.length - 1] = { frame: fed + i, value: right![i] };
        }
        fed += left.length;
        return new Uint8Array(0);
      },
      flush: () => new Uint8Array(0),
    };
    const feed = createCaptureFeed({ sources: { mic: true, system: true }, from: 0, encoder, onBlock: () => {} });
    const mic = new Int16Array(44100);
    for (let second = 0; second * 44100 < frames; second++) {
      const system = new Int16Array(16000);
      for (const mark of marks) if (mark >= second * 16000 && mark < (second + 1) * 16000) system[mark - second * 16000] = 30000;
      feed.push('system', second * 16000, system);
      feed.push('microphone', second * 44100, mic);
    }
    feed.finish();
    expect(found).toHaveLength(marks.length);
    marks.forEach((mark, k) => {
      const time = (mark * 441) / 160;
      expect(Math.abs(found[k].frame - time)).toBeLessThan(blockFrames);
      // Exactly: the mark's peak is at the frame nearest its time.
      expect(Math.abs(found[k].frame - time)).toBeLessThan(1);
    });
    // Each block's system samples are those of its time.
    expect(systemStartOf(frames)).toBe(Math.round((frames * 16000) / 44100));
  }, 30_000);
});

describe('a system stream behind the microphone', () => {
  // The loud system samples that reach the encoder, as timeline frames, and the silences reported.
  function run(steps: (feed: ReturnType<typeof createCaptureFeed>, clock: { ms: number }) => void) {
    const clock = { ms: 0 };
    const loud: number[] = [];
    const silences: [string, number, number][] = [];
    let fed = 0;
    const encoder: Mp3Encoder = {
      encode(left, right) {
        for (let i = 0; i < right!.length; i++) if (right![i] > 1000) loud.push(fed + i);
        fed += left.length;
        return new Uint8Array(0);
      },
      flush: () => new Uint8Array(0),
    };
    const feed = createCaptureFeed({
      sources: { mic: true, system: true },
      from: 0,
      encoder,
      onBlock: () => {},
      onSilence: (source, at, frames) => silences.push([source, at, frames]),
      now: () => clock.ms,
    });
    steps(feed, clock);
    feed.finish();
    return { loud, silences };
  }
  const loudSystem = (seconds: number) => new Int16Array(seconds * 16000).fill(20000);

  it("a late page's backlog, the microphone's seconds first, keeps all of the system sound", () => {
    const { loud, silences } = run((feed) => {
      feed.push('microphone', 0, new Int16Array(4 * 44100));
      feed.push('system', 0, loudSystem(4));
    });
    expect(silences).toEqual([]);
    expect(loud.length).toBeGreaterThan(4 * 44100 - 10);
  });

  it('a system stream that stopped is made up with silence once it has brought nothing for a while', () => {
    const { loud, silences } = run((feed, clock) => {
      feed.push('system', 0, loudSystem(1));
      for (let second = 0; second < 4; second++) {
        clock.ms = second * 1000;
        feed.push('microphone', second * 44100, new Int16Array(44100));
      }
    });
    expect(loud.length).toBeGreaterThan(44100 - 10);
    expect(silences.length).toBeGreaterThan(0);
    expect(silences[0][0]).toBe('system');
    expect(silences[0][1]).toBeCloseTo(44100, -2);
  });
});
