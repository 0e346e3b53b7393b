// A stand-in for the web view's audio graph and microphone: the tests push blocks through the
// script processor by hand and read what the engine encoded.
import type { AudioEnvironment } from '@/recorder/audioEnvironment';
import { createBlockProcessor, type BlockProcessor } from '@/recorder/blockProcessor';
import type { Mp3Encoder } from '@/recorder/mp3Encoder';

export class FakeNode {
  readonly connections: FakeNode[] = [];
  disconnected = 0;
  constructor(readonly kind: string) {}
  connect(target: FakeNode): FakeNode {
    this.connections.push(target);
    return target;
  }
  disconnect(target?: FakeNode): void {
    this.disconnected += 1;
    if (target === undefined) this.connections.length = 0;
    else if (this.connections.includes(target)) this.connections.splice(this.connections.indexOf(target), 1);
  }
}

export class FakeAnalyser extends FakeNode {
  fftSize = 2048;
  /** The byte every bin reads. */
  level = 0;
  constructor() {
    super('analyser');
  }
  get frequencyBinCount(): number {
    return this.fftSize / 2;
  }
  getByteFrequencyData(bins: Uint8Array): void {
    bins.fill(this.level);
  }
}

export class FakeProcessor extends FakeNode {
  onaudioprocess: ((event: AudioProcessingEvent) => void) | null = null;
  /** Blocks the graph ran by itself (the first one, which a start waits for). */
  graphBlocks = 0;
  constructor(readonly bufferSize: number) {
    super('processor');
  }
  /** Runs one block with these microphone samples; answers what the processor wrote to its output. */
  block(input: Float32Array = new Float32Array(this.bufferSize)): Float32Array {
    const output = new Float32Array(input.length);
    const event = {
      inputBuffer: { length: input.length, getChannelData: () => input },
      outputBuffer: { length: output.length, getChannelData: () => output },
    } as unknown as AudioProcessingEvent;
    this.onaudioprocess?.(event);
    return output;
  }
}

export class FakeGain extends FakeNode {
  readonly gain = { value: 1 };
  constructor() {
    super('gain');
  }
}

export class FakeAudioContext {
  readonly destination = new FakeNode('destination');
  analyser: FakeAnalyser | null = null;
  processor: FakeProcessor | null = null;
  source: FakeNode | null = null;
  gain: FakeGain | null = null;
  closed = false;
  constructor(readonly options: AudioContextOptions) {}
  createAnalyser() {
    return (this.analyser = new FakeAnalyser());
  }
  createMediaStreamSource() {
    return (this.source = new FakeNode('microphone'));
  }
  createScriptProcessor(bufferSize: number) {
    return (this.processor = new FakeProcessor(bufferSize));
  }
  createGain() {
    return (this.gain = new FakeGain());
  }
  async close() {
    this.closed = true;
  }
}

export class FakeTrack {
  stopped = false;
  stop() {
    this.stopped = true;
  }
}

/** Remembers every block it was given; answers one byte per block so the engine keeps something. */
export class RecordingEncoder implements Mp3Encoder {
  readonly blocks: { left: Int16Array; right?: Int16Array }[] = [];
  flushed = false;
  constructor(readonly channels: number) {}
  encode(left: Int16Array, right?: Int16Array): Uint8Array {
    this.blocks.push({ left: left.slice(), right: right?.slice() });
    return new Uint8Array([this.blocks.length & 0xff]);
  }
  flush(): Uint8Array {
    this.flushed = true;
    return new Uint8Array([0xee]);
  }
}

export interface FakeAudio {
  env: Partial<AudioEnvironment>;
  contexts: FakeAudioContext[];
  encoders: RecordingEncoder[];
  tracks: FakeTrack[];
  constraints: MediaStreamConstraints[];
  /** The context of the latest start. */
  readonly context: FakeAudioContext;
  /** Makes the next microphone requests fail with this error. */
  refuseMicrophone(error: unknown): void;
  /** Holds the next microphone request until `release` is called. */
  holdMicrophone(): { release: () => void };
}

/** A fake audio environment; `realEncoder` keeps the real MP3 encoder. */
export function fakeAudio(options: { realEncoder?: boolean } = {}): FakeAudio {
  const contexts: FakeAudioContext[] = [];
  const encoders: RecordingEncoder[] = [];
  const tracks: FakeTrack[] = [];
  const constraints: MediaStreamConstraints[] = [];
  let refusal: unknown = null;
  let hold: Promise<void> | null = null;

  const env: Partial<AudioEnvironment> = {
    createContext: (contextOptions) => {
      const context = new FakeAudioContext(contextOptions);
      contexts.push(context);
      return context as unknown as AudioContext;
    },
    getUserMedia: async (asked) => {
      constraints.push(asked);
      if (hold) await hold;
      if (refusal !== null) throw refusal;
      const track = new FakeTrack();
      tracks.push(track);
      return { getTracks: () => [track] } as unknown as MediaStream;
    },
    // The real script-processor source over the fake context; like a running graph it delivers a
    // first (silent) block soon after the recorder starts listening for blocks.
    createBlockProcessor: async (context, size) => {
      const blocks = await createBlockProcessor(context, size);
      let handler: BlockProcessor['onblock'] = null;
      return {
        node: blocks.node,
        ongap: null,
        drain: () => blocks.drain(),
        takeInputAsItComes: () => blocks.takeInputAsItComes(),
        dispose: () => blocks.dispose(),
        get onblock() {
          return handler;
        },
        set onblock(next) {
          const first = handler === null && next !== null && blocks.onblock === null;
          handler = next;
          blocks.onblock = next;
          if (first) {
            queueMicrotask(() => {
              const processor = blocks.node as unknown as FakeProcessor;
              processor.graphBlocks += 1;
              processor.block();
            });
          }
        },
      };
    },
  };
  if (!options.realEncoder) {
    env.createEncoder = (channels) => {
      const encoder = new RecordingEncoder(channels);
      encoders.push(encoder);
      return encoder;
    };
  }

  return {
    env,
    contexts,
    encoders,
    tracks,
    constraints,
    get context() {
      return contexts[contexts.length - 1];
    },
    refuseMicrophone(error) {
      refusal = error;
    },
    holdMicrophone() {
      let release!: () => void;
      hold = new Promise((resolve) => (release = resolve));
      return {
        release: () => {
          hold = null;
          release();
        },
      };
    },
  };
}

/** Standard Base64 of 16-bit little-endian samples, as the back end sends system audio. */
export function systemChunk(samples: number[] | Int16Array): string {
  const values = Int16Array.from(samples);
  const bytes = new Uint8Array(values.buffer);
  let text = '';
  for (const byte of bytes) text += String.fromCharCode(byte);
  return btoa(text);
}

/** A block of microphone floats, all of one value or from a function of the frame index. */
export function micBlock(value: number | ((i: number) => number), frames = 4096): Float32Array {
  const block = new Float32Array(frames);
  for (let i = 0; i < frames; i++) block[i] = typeof value === 'number' ? value : value(i);
  return block;
}

/** The capability record of this platform, with system audio as given. */
export function capabilities(systemAudio = true) {
  return {
    os: 'linux',
    localBackend: { supported: true, engine: 'cpp-sidecar' },
    systemAudio: { supported: systemAudio, settingsUrl: systemAudio ? 'settings:sound' : null },
    autoRecord: { supported: true },
    nativeShare: { supported: false },
    notificationSettingsUrl: 'settings:notifications',
    microphoneSettingsUrl: 'settings:microphone',
  };
}

/** Lets every promise that is already settled run its handlers. */
export async function settle(rounds = 200): Promise<void> {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
}
