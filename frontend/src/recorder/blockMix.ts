// One block of a capture into the MP3 stream: the microphone alone, the system audio alone, or
// both as two channels (microphone left, system audio right).
import type { Mp3Encoder } from '@/recorder/mp3Encoder';
import { peakOf } from '@/recorder/pcm';

export interface CaptureSources {
  mic: boolean;
  system: boolean;
}

export interface MixedBlock {
  /** The encoder's output for the block (often empty: the encoder holds frames back). */
  bytes: Uint8Array;
  /** The block's loudest sample over the sources, of 32,767. */
  peak: number;
}

/** The MP3 stream's channel count for these sources. */
export function channelsFor(sources: CaptureSources): 1 | 2 {
  return sources.mic && sources.system ? 2 : 1;
}

/** Encodes one block; `mic` and `system` are the block's samples of the sources it has. */
export function encodeBlock(sources: CaptureSources, encoder: Mp3Encoder, mic: Int16Array | null, system: Int16Array | null): MixedBlock {
  if (sources.mic && sources.system) return { bytes: encoder.encode(mic!, system!), peak: peakOf(mic!, system!) };
  if (sources.system) return { bytes: encoder.encode(system!), peak: peakOf(system!) };
  return { bytes: encoder.encode(mic!), peak: peakOf(mic!) };
}
