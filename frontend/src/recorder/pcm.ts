// Sample arithmetic of the recorder: the rates of its two streams, the back end's Base64 chunks of
// 16-bit samples and the peak of a block.

/** The recorder's sample rate: the microphone stream, the timeline, the encoder and the MP3 stream. */
export const recorderSampleRate = 44_100;

/** The rate of the back end's system-sound stream. */
export const systemAudioSampleRate = 16_000;

/** Rounds to the nearest integer, halves toward positive infinity. */
export function roundHalfUp(value: number): number {
  return Math.floor(value + 0.5);
}

/** A chunk's payload (standard Base64 of 16-bit little-endian samples) as samples. */
export function decodeSystemAudioChunk(base64: string): Int16Array {
  const text = atob(base64);
  const samples = new Int16Array(text.length >> 1);
  for (let i = 0; i < samples.length; i++) {
    const value = text.charCodeAt(2 * i) | (text.charCodeAt(2 * i + 1) << 8);
    samples[i] = value >= 0x8000 ? value - 0x10000 : value;
  }
  return samples;
}

/** The largest absolute sample value of the blocks. */
export function peakOf(...blocks: Int16Array[]): number {
  let peak = 0;
  for (const block of blocks) {
    for (let i = 0; i < block.length; i++) {
      const value = Math.abs(block[i]);
      if (value > peak) peak = value;
    }
  }
  return peak;
}
