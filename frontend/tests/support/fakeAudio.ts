// A stand-in for the recorder's encoder, and the back end's side of the recording capture: the
// tests send the capture's streams as the back end does and read what the engine encoded.
import type { FakeHost } from '@/host/testing/fakeHost';
import type { RecordingCaptureAnswer, RecordingCaptureChunk } from '@/lib/backendBridge';
import type { AudioEnvironment } from '@/recorder/audioEnvironment';
import type { Mp3Encoder } from '@/recorder/mp3Encoder';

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
  /** The frames of every block, in order. */
  get frames(): number[] {
    return this.blocks.map((block) => block.left.length);
  }
  /** One channel of every block joined. */
  channel(side: 'left' | 'right'): Int16Array {
    const parts = this.blocks.map((block) => block[side] ?? new Int16Array(0));
    const out = new Int16Array(parts.reduce((n, part) => n + part.length, 0));
    let at = 0;
    for (const part of parts) {
      out.set(part, at);
      at += part.length;
    }
    return out;
  }
}

export interface FakeAudio {
  env: Partial<AudioEnvironment>;
  encoders: RecordingEncoder[];
  /** The encoder of the latest start. */
  readonly encoder: RecordingEncoder;
}

/** A fake encoder environment; `realEncoder` keeps the real MP3 encoder. */
export function fakeAudio(options: { realEncoder?: boolean } = {}): FakeAudio {
  const encoders: RecordingEncoder[] = [];
  const env: Partial<AudioEnvironment> = {};
  if (!options.realEncoder) {
    env.createEncoder = (channels) => {
      const encoder = new RecordingEncoder(channels);
      encoders.push(encoder);
      return encoder;
    };
  }
  return {
    env,
    encoders,
    get encoder() {
      return encoders[encoders.length - 1];
    },
  };
}

/** Standard Base64 of 16-bit little-endian samples, as the back end sends them. */
export function systemChunk(samples: number[] | Int16Array): string {
  const values = Int16Array.from(samples);
  const bytes = new Uint8Array(values.buffer);
  let text = '';
  for (const byte of bytes) text += String.fromCharCode(byte);
  return btoa(text);
}

/** Samples all of one value or from a function of the index. */
export function samples(value: number | ((i: number) => number), count: number): Int16Array {
  const out = new Int16Array(count);
  for (let i = 0; i < count; i++) out[i] = typeof value === 'number' ? value : value(i);
  return out;
}

export const captureAudioEvent = 'recording-capture://audio';
export type Source = RecordingCaptureChunk['source'];

/**
 * The back end's recording capture: answers `start_recording_capture` and `stop_recording_capture`
 * and sends the two streams. What it captured is counted at the stop even when it is still held
 * back (`hold`), as events still on their way are.
 */
export class FakeCapture {
  /** The modes the page asked for, in order. */
  readonly modes: string[] = [];
  /** Overrides of the next answers. */
  answer: Partial<RecordingCaptureAnswer> = {};
  /** The next start fails with this text. */
  failure: string | null = null;
  /** Stops asked for. */
  stops = 0;
  /** The next index of each stream captured (sent or held). */
  readonly captured: Record<Source, number> = { microphone: 0, system: 0 };
  /** Chunks captured but not yet sent. */
  held: RecordingCaptureChunk[] = [];
  holding = false;
  /** Listeners of the stream when the start came. */
  listenersAtStart = -1;
  /** Streams of the running capture; none when its answer said so. */
  has: Record<Source, boolean> = { microphone: false, system: false };
  private gate: Promise<void> | null = null;
  private openGate: (() => void) | null = null;

  constructor(readonly host: FakeHost) {
    host.handle('start_recording_capture', async ({ mode }: { mode: string }) => {
      this.modes.push(mode);
      this.listenersAtStart = host.listenerCount(captureAudioEvent);
      // The capture runs from the click: it may send before it answers.
      const from = this.answer.from ?? 0;
      this.has = { microphone: this.answer.microphone ?? mode !== 'system', system: this.answer.system ?? mode !== 'mic' };
      this.captured.microphone = from;
      this.captured.system = Math.floor((from * 160) / 441 + 0.5);
      if (this.gate) await this.gate;
      if (this.failure !== null) throw this.failure;
      const answer: RecordingCaptureAnswer = {
        startedAtMs: Date.now(),
        microphone: mode !== 'system',
        system: mode !== 'mic',
        from: 0,
        paused: false,
        ended: false,
        ...this.answer,
      };
      return answer;
    });
    host.handle('stop_recording_capture', () => {
      this.stops += 1;
      return { microphone: this.has.microphone ? this.captured.microphone : 0, system: this.has.system ? this.captured.system : 0 };
    });
  }

  /** Holds the next start's answer until `release`. */
  holdStart(): { release: () => void } {
    this.gate = new Promise((resolve) => (this.openGate = resolve));
    return {
      release: () => {
        this.gate = null;
        this.openGate?.();
      },
    };
  }

  /** Sends (or holds) samples of one stream from its next index, or from `at`. */
  capture(source: Source, values: Int16Array, at = this.captured[source]): void {
    const chunk: RecordingCaptureChunk = { source, at, pcm: systemChunk(values) };
    this.captured[source] = Math.max(this.captured[source], at + values.length);
    if (this.holding) this.held.push(chunk);
    else this.host.send(captureAudioEvent, chunk);
  }

  /** Sends what was held, in order. */
  deliverHeld(): void {
    this.holding = false;
    for (const chunk of this.held.splice(0)) this.host.send(captureAudioEvent, chunk);
  }

  /**
   * Captures the timeline up to frame `frame` from where it stands: the microphone at `level` and
   * the system sound's samples of the same time at `systemLevel`, for the streams the capture has.
   */
  captureTo(frame: number, level: number, systemLevel = level): void {
    if (this.has.microphone && frame > this.captured.microphone) this.capture('microphone', samples(level, frame - this.captured.microphone));
    const systemEnd = Math.floor((frame * 160) / 441 + 0.5);
    if (this.has.system && systemEnd > this.captured.system) this.capture('system', samples(systemLevel, systemEnd - this.captured.system));
  }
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
