// The microphone's first seconds, heard by the back end. The page's own capture begins a second or
// more after the click that opened the recorder (several on a busy machine: its web process must
// start, load and open the microphone), and the back end opens the microphone at the click. Once
// the page's first block is there, it takes what the back end heard and keeps the part before
// that block: the back end's capture runs on past the page's first block, so the block is found
// in it by its sound and the two are joined there, with no gap and nothing twice.
import { isInHost } from '@/host';
import { recorder, type HeardAnswer, type MicrophoneLeadInAnswer } from '@/lib/backendBridge';
import { decodeSystemAudioChunk, recorderSampleRate, systemAudioSampleRate } from '@/recorder/pcm';

/** How much of the page's first block is looked for in the back end's capture: all of it. */
export const probeFrames = 4096;
/**
 * How far before and after where the clocks put the page's first block it is looked for. The block
 * reaches the page after it was captured, late by as long as the page's thread was busy (seconds on
 * a loaded machine), so its sound lies before that place much further than after it.
 */
export const searchBeforeMs = 3000;
export const searchAfterMs = 300;
/** How alike the probe and the back end's sound must be (normalised correlation) to be one sound. */
export const sameSoundCorrelation = 0.6;
/**
 * A probe quieter than this (RMS of 32,768, about -78 dBFS) carries nothing to find: the clocks
 * decide. A microphone's own noise in a quiet room is louder, and is found as well as words are.
 */
export const quietProbe = 4;
/** How much less alike than the best a place may be and still count as fitting as well. */
const samePlaceMargin = 0.02;
/** Every how many samples the first search looks (then finely around its best). */
const coarseStep = 4;

export interface Heard {
  samples: Int16Array;
  sampleRate: number;
  startedAtMs: number;
}

export interface LeadIn extends Heard {
  /** The system sound over the same time, at the rate the capture streams it; null for none. */
  system: Heard | null;
}

function decodeHeard(answer: HeardAnswer | null | undefined, sampleRate: number): Heard | null {
  if (!answer || typeof answer.pcm !== 'string' || typeof answer.startedAtMs !== 'number') return null;
  if (answer.sampleRate !== sampleRate) return null;
  const samples = decodeSystemAudioChunk(answer.pcm);
  if (samples.length === 0) return null;
  return { samples, sampleRate: answer.sampleRate, startedAtMs: answer.startedAtMs };
}

export function decodeLeadIn(answer: MicrophoneLeadInAnswer | null | undefined): LeadIn | null {
  const microphone = decodeHeard(answer, recorderSampleRate);
  if (!microphone) return null;
  return { ...microphone, system: decodeHeard(answer?.system, systemAudioSampleRate) };
}

/**
 * The system sound's samples from the wall time `fromMs` on: the recording's system channel from
 * its start until the page's own system capture runs. What the back end began to hear only after
 * that time (its loopback opens a little later than the microphone) is silence before it.
 */
export function systemSoundFrom(system: Heard, fromMs: number): Int16Array {
  const offset = Math.round(((fromMs - system.startedAtMs) * system.sampleRate) / 1000);
  if (offset >= 0) return system.samples.slice(Math.min(offset, system.samples.length));
  const out = new Int16Array(-offset + system.samples.length);
  out.set(system.samples, -offset);
  return out;
}

/** Takes the back end's capture (it stops listening); none outside the shell or when it has none. */
export async function takeMicrophoneLeadIn(): Promise<LeadIn | null> {
  if (!isInHost()) return null;
  try {
    return decodeLeadIn(await recorder.takeMicrophoneLeadIn());
  } catch {
    // A host without the capture: the recording begins with the page's own.
    return null;
  }
}

// The normalised correlation of `probe` with `samples` from `at`.
function correlation(samples: ArrayLike<number>, at: number, probe: Float64Array, probeEnergy: number): number {
  let cross = 0;
  let energy = 0;
  for (let i = 0; i < probe.length; i++) {
    const value = samples[at + i];
    cross += value * probe[i];
    energy += value * value;
  }
  const scale = Math.sqrt(energy * probeEnergy);
  return scale > 0 ? cross / scale : 0;
}

// Means of `coarseStep` samples: the first search looks at these, a sound whose own correlation is
// wide enough to be found at every `coarseStep`th place.
function coarse(samples: ArrayLike<number>, length: number): Float64Array {
  const out = new Float64Array(Math.floor(length / coarseStep));
  for (let k = 0; k < out.length; k++) {
    let sum = 0;
    for (let i = 0; i < coarseStep; i++) sum += samples[k * coarseStep + i];
    out[k] = sum / coarseStep;
  }
  return out;
}

const energyOf = (values: Float64Array) => values.reduce((sum, value) => sum + value * value, 0);

export interface Join {
  /** The lead-in's samples before the page's first block. */
  before: Int16Array;
  /** Whether the block was found by its sound (else the clocks placed it). */
  bySound: boolean;
}

/**
 * Where the page's first block (`first`, floats of -1..1) begins in the back end's capture, and the
 * samples before it. `expectedFrames`: where the clocks put it (the page's block reached it at a
 * known time, a block's length after it began), used to narrow the search and when the block's
 * sound cannot be found (a silent start).
 */
export function joinLeadIn(leadIn: Int16Array, first: Float32Array, expectedFrames: number): Join {
  const byClock = (): Join => {
    const at = Math.max(0, Math.min(leadIn.length, Math.round(expectedFrames)));
    return { before: leadIn.slice(0, at), bySound: false };
  };
  const length = Math.min(probeFrames, first.length);
  if (length === 0 || leadIn.length < length) return byClock();
  const probe = new Float64Array(length);
  let probeEnergy = 0;
  for (let i = 0; i < length; i++) {
    probe[i] = first[i] * 32768;
    probeEnergy += probe[i] * probe[i];
  }
  if (Math.sqrt(probeEnergy / length) < quietProbe) return byClock();

  const frames = (ms: number) => Math.round((ms / 1000) * recorderSampleRate);
  const last = leadIn.length - length;
  const from = Math.max(0, Math.min(last, Math.round(expectedFrames) - frames(searchBeforeMs)));
  const to = Math.max(from, Math.min(last, Math.round(expectedFrames) + frames(searchAfterMs)));

  const roughProbe = coarse(probe, length);
  const roughProbeEnergy = energyOf(roughProbe);
  const rough = coarse(leadIn, leadIn.length);
  const firstPlace = Math.floor(from / coarseStep);
  const lastPlace = Math.min(Math.floor(to / coarseStep), rough.length - roughProbe.length);
  const scores: number[] = [];
  let top = -Infinity;
  for (let place = firstPlace; place <= lastPlace; place++) {
    const score = correlation(rough, place, roughProbe, roughProbeEnergy);
    scores.push(score);
    top = Math.max(top, score);
  }
  // A steady sound (a held tone, a hum) fits at every period: of the places that fit as well as
  // the best, the one nearest to where the clocks put the block.
  let near = from;
  let nearest = Infinity;
  for (let k = 0; k < scores.length; k++) {
    const at = (firstPlace + k) * coarseStep;
    if (scores[k] < top - samePlaceMargin || Math.abs(at - expectedFrames) >= nearest) continue;
    near = at;
    nearest = Math.abs(at - expectedFrames);
  }
  let best = near;
  let bestScore = -Infinity;
  for (let at = Math.max(from, near - coarseStep); at <= Math.min(to, near + coarseStep); at++) {
    const score = correlation(leadIn, at, probe, probeEnergy);
    if (score > bestScore) [best, bestScore] = [at, score];
  }
  if (bestScore < sameSoundCorrelation) return byClock();
  return { before: leadIn.slice(0, best), bySound: true };
}
