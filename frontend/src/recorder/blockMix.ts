// One block of a capture into the MP3 stream: the microphone alone, the system audio alone, or
// both as two channels (microphone left, system audio right).
import type { Mp3Encoder } from '@/recorder/mp3Encoder';
import { floatToInt16, peakOf } from '@/recorder/pcm';

export interface CaptureSources {
  mic: boolean;
  system: boolean;
}

export interface MixedBlock {
  /** The encoder's output for the block (often empty: the encoder holds frames back). */
  bytes: Uint8Array;
  /** The block's loudest sample over the sources, of 32,767. */
  peak: number;
  /** Samples to play at the processor's output, if any. */
  played?: Float32Array;
}

// The microphone's samples of the block being mixed: the encoder copies them, so one array
// serves every block of the same length.
let micSamples: Int16Array<ArrayBuffer> = new Int16Array(0);

function micBlock(frames: number): Int16Array<ArrayBuffer> {
  if (micSamples.length !== frames) micSamples = new Int16Array(frames);
  return micSamples;
}

export function mixBlock(input: Float32Array, sources: CaptureSources, encoder: Mp3Encoder, takeSystem: (frames: number) => Int16Array): MixedBlock {
  const frames = input.length;
  const mic = micBlock(frames);
  if (sources.mic) floatToInt16(input, mic);
  else mic.fill(0);
  if (sources.mic && sources.system) {
    const system = takeSystem(frames);
    return { bytes: encoder.encode(mic, system), peak: peakOf(mic, system) };
  }
  if (sources.system) {
    const system = takeSystem(frames);
    const bytes = encoder.encode(system);
    // The processor's output carries the system audio, so the analyser (and the meter) see it.
    const played = new Float32Array(frames);
    for (let i = 0; i < frames; i++) played[i] = system[i] / 32768;
    return { bytes, peak: peakOf(mic, system), played };
  }
  return { bytes: encoder.encode(mic), peak: peakOf(mic) };
}
