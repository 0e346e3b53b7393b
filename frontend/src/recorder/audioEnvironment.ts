// What the recorder makes for itself, gathered in one object so that tests can hand in their own
// encoder.
import { createMp3Encoder, type Mp3Encoder } from '@/recorder/mp3Encoder';

export interface AudioEnvironment {
  createEncoder(channels: 1 | 2, sampleRate: number, kbps: number): Mp3Encoder;
}

export const browserAudioEnvironment: AudioEnvironment = {
  createEncoder: createMp3Encoder,
};

/** The platform's facilities with some replaced. */
export function audioEnvironment(overrides: Partial<AudioEnvironment> = {}): AudioEnvironment {
  return { ...browserAudioEnvironment, ...overrides };
}
