// A page killed mid-recording and the page in its place: their two MP3 streams, joined frame by
// frame, must hold the timeline without a gap or a doubled stretch at the join.
import { describe, expect, it } from 'vitest';
import { createMp3Encoder } from '@/recorder/mp3Encoder';
import { continuationFrame, framedEncoder, samplesPerFrame } from '@/recorder/mp3Frames';
import { decodeMp3, hasFfmpeg, mp3Frames } from '../support/mp3';

const rate = 44100;
const block = 4096;
const markEvery = 4410; // 0.1 s
const markLength = 441; // 10 ms

/** Silence with a 3 kHz mark of 10 ms every 0.1 s of the timeline. */
function marked(from: number, frames: number): Int16Array {
  return Int16Array.from({ length: frames }, (_, i) => {
    const at = from + i;
    return at % markEvery < markLength ? Math.round(12000 * Math.sin((2 * Math.PI * 3000 * at) / rate)) : 0;
  });
}

function joined(parts: Uint8Array[]): Uint8Array {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const part of parts) {
    out.set(part, at);
    at += part.length;
  }
  return out;
}

/** Where each mark begins in the decoded samples: the first loud sample after a quiet stretch. */
function onsets(pcm: Int16Array): number[] {
  const found: number[] = [];
  let quiet = markEvery;
  for (let i = 0; i < pcm.length; i++) {
    if (Math.abs(pcm[i]) > 3000) {
      if (quiet > markEvery / 2) found.push(i);
      quiet = 0;
    } else {
      quiet++;
    }
  }
  return found;
}

/**
 * A page encodes the timeline from `from` in blocks; it is lost after `blocks` blocks: what it
 * handed over is its bytes so far, and the frame it named for the page in its place.
 */
function lostPage(from: number, blocks: number, continuation: boolean) {
  const encoder = framedEncoder(createMp3Encoder(1, rate, 128), continuation);
  const parts: Uint8Array[] = [];
  let named = from;
  for (let b = 0; b < blocks; b++) {
    parts.push(encoder.encode(marked(from + b * block, block)));
    named = continuationFrame(from, encoder.wholeFrames() ?? 0);
  }
  return { bytes: joined(parts), named };
}

function lastPage(from: number, frames: number): Uint8Array {
  const encoder = framedEncoder(createMp3Encoder(1, rate, 128), from > 0);
  const parts: Uint8Array[] = [];
  for (let at = 0; at < frames; at += block) parts.push(encoder.encode(marked(from + at, Math.min(block, frames - at))));
  parts.push(encoder.flush());
  return joined(parts);
}

describe('a stream counted frame by frame', () => {
  it('passes every byte on and counts the whole frames', () => {
    const encoder = framedEncoder(createMp3Encoder(1, rate, 128), false);
    const parts = [encoder.encode(marked(0, 3 * block)), encoder.flush()];
    const frames = mp3Frames(joined(parts));
    expect(encoder.wholeFrames()).toBe(frames.length);
    expect(continuationFrame(1000, encoder.wholeFrames() ?? 0)).toBe(1000 + (frames.length - 1) * samplesPerFrame);
  });

  it('that goes on another page leaves its first frame out', () => {
    const plain = framedEncoder(createMp3Encoder(1, rate, 128), false);
    const going = framedEncoder(createMp3Encoder(1, rate, 128), true);
    const a = joined([plain.encode(marked(0, 2 * block)), plain.flush()]);
    const b = joined([going.encode(marked(0, 2 * block)), going.flush()]);
    expect(mp3Frames(b).length).toBe(mp3Frames(a).length - 1);
    expect(b).toEqual(a.subarray(a.length - b.length));
  });
});

describe.skipIf(!hasFfmpeg)("a page in a lost one's place (decoded by ffmpeg)", () => {
  // Lost after 7 blocks (0.65 s), 8 or 11: the join falls on different places of the marks.
  it.each([7, 8, 11])("goes on where the lost page's frames end, with every mark in its place (lost after %i blocks)", (blocks) => {
    const first = lostPage(0, blocks, false);
    const second = lostPage(first.named, 9, true);
    const rest = lastPage(second.named, rate);
    const pcm = decodeMp3(joined([first.bytes, second.bytes, rest]), 1);
    const found = onsets(pcm);
    const end = second.named + rate;
    expect(found.length).toBe(Math.ceil(end / markEvery));
    const offset = found[0];
    const misplaced = found.filter((at, k) => Math.abs(at - offset - k * markEvery) > rate / 1000);
    expect(misplaced).toEqual([]);
    // Nothing doubled, nothing left out: as long as the timeline and the one start-up delay.
    expect(Math.abs(pcm.length - offset - end)).toBeLessThan(2 * samplesPerFrame);
  });
});
