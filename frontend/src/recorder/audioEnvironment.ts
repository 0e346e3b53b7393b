// The web platform's audio facilities the recorder uses, gathered in one object so that tests
// can hand in their own audio graph and microphone.
import { createBlockProcessor, type BlockProcessor, type BlockProcessorOptions } from '@/recorder/blockProcessor';
import { createMp3Encoder, type Mp3Encoder } from '@/recorder/mp3Encoder';

export interface AudioEnvironment {
  createContext(options: AudioContextOptions): AudioContext;
  getUserMedia(constraints: MediaStreamConstraints): Promise<MediaStream>;
  createEncoder(channels: 1 | 2, sampleRate: number, kbps: number): Mp3Encoder;
  /** The graph node that hands the recorder its blocks of `frames` frames. */
  createBlockProcessor(context: AudioContext, frames: number, options?: BlockProcessorOptions): Promise<BlockProcessor>;
}

export const browserAudioEnvironment: AudioEnvironment = {
  createContext: (options) => new AudioContext(options),
  getUserMedia: (constraints) => navigator.mediaDevices.getUserMedia(constraints),
  createEncoder: createMp3Encoder,
  createBlockProcessor,
};

/** The platform's facilities with some replaced. */
export function audioEnvironment(overrides: Partial<AudioEnvironment> = {}): AudioEnvironment {
  return { ...browserAudioEnvironment, ...overrides };
}
