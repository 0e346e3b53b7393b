// Reading MP3 streams in tests: frame headers, side information and a decoder on this machine.
import { spawnSync } from 'node:child_process';

export interface Mp3Frame {
  offset: number;
  size: number;
  /** 3: MPEG-1. */
  version: number;
  /** 1: Layer III. */
  layer: number;
  bitrateIndex: number;
  sampleRateIndex: number;
  padding: number;
  /** 0 stereo, 1 joint stereo, 2 dual channel, 3 mono. */
  mode: number;
  /** Where the frame's audio begins, counted back into earlier frames; 0 without a bit reservoir. */
  mainDataBegin: number;
}

/** Walks the stream frame by frame; throws at the first byte that is no MPEG-1 Layer III frame at 128k/44.1k. */
export function mp3Frames(bytes: Uint8Array): Mp3Frame[] {
  const frames: Mp3Frame[] = [];
  let offset = 0;
  while (offset < bytes.length) {
    if (offset + 4 > bytes.length) throw new Error(`${bytes.length - offset} stray bytes at ${offset}`);
    const header = ((bytes[offset] << 24) | (bytes[offset + 1] << 16) | (bytes[offset + 2] << 8) | bytes[offset + 3]) >>> 0;
    if (header >>> 21 !== 0x7ff) throw new Error(`no frame sync at ${offset}`);
    const frame: Mp3Frame = {
      offset,
      version: (header >>> 19) & 3,
      layer: (header >>> 17) & 3,
      bitrateIndex: (header >>> 12) & 15,
      sampleRateIndex: (header >>> 10) & 3,
      padding: (header >>> 9) & 1,
      mode: (header >>> 6) & 3,
      size: 0,
      mainDataBegin: 0,
    };
    if (frame.version !== 3 || frame.layer !== 1 || frame.bitrateIndex !== 9 || frame.sampleRateIndex !== 0) {
      throw new Error(`frame at ${offset} is not MPEG-1 Layer III 128 kbit/s 44.1 kHz: ${JSON.stringify(frame)}`);
    }
    // 144 * 128000 / 44100 = 417.96: 417 bytes, 418 with the padding byte.
    frame.size = 417 + frame.padding;
    const protectedByCrc = ((header >>> 16) & 1) === 0;
    const side = offset + 4 + (protectedByCrc ? 2 : 0);
    frame.mainDataBegin = (bytes[side] << 1) | (bytes[side + 1] >>> 7);
    frames.push(frame);
    offset += frame.size;
  }
  return frames;
}

/** Whether the ASCII text occurs anywhere in the bytes. */
export function containsAscii(bytes: Uint8Array, text: string): boolean {
  const needle = [...text].map((c) => c.charCodeAt(0));
  outer: for (let i = 0; i + needle.length <= bytes.length; i++) {
    for (let j = 0; j < needle.length; j++) if (bytes[i + j] !== needle[j]) continue outer;
    return true;
  }
  return false;
}

export const hasFfmpeg = spawnSync('ffmpeg', ['-version'], { stdio: 'ignore' }).status === 0;

if (!hasFfmpeg) console.warn('ffmpeg is not installed: the MP3 decoding tests are skipped (apt-get install ffmpeg)');

/** Decodes an MP3 with ffmpeg into interleaved 16-bit samples. */
export function decodeMp3(bytes: Uint8Array, channels: 1 | 2): Int16Array {
  const result = spawnSync('ffmpeg', ['-v', 'error', '-f', 'mp3', '-i', 'pipe:0', '-f', 's16le', '-ac', String(channels), 'pipe:1'], {
    input: bytes,
    maxBuffer: 256 * 1024 * 1024,
  });
  if (result.status !== 0) throw new Error(`ffmpeg failed: ${result.stderr.toString()}`);
  const out = result.stdout;
  return new Int16Array(out.buffer.slice(out.byteOffset, out.byteOffset + out.byteLength));
}

/** What ffprobe says of the stream's channels. */
export function probeChannels(bytes: Uint8Array): string {
  const result = spawnSync(
    'ffprobe',
    ['-v', 'error', '-show_entries', 'stream=channels,channel_layout,sample_rate,bit_rate', '-of', 'compact=p=0', '-f', 'mp3', 'pipe:0'],
    { input: bytes },
  );
  return result.stdout.toString().trim();
}

/** Root mean square of one channel of interleaved samples, from `skip` frames on. */
export function rms(samples: Int16Array, channels: number, channel: number, skip = 0): number {
  let sum = 0;
  let n = 0;
  for (let i = skip * channels + channel; i < samples.length; i += channels) {
    sum += samples[i] * samples[i];
    n += 1;
  }
  return n === 0 ? 0 : Math.sqrt(sum / n);
}

/** The strength of one frequency in one channel (a single-bin Fourier sum, normalised). */
export function toneStrength(samples: Int16Array, channels: number, channel: number, hz: number, rate = 44100): number {
  let re = 0;
  let im = 0;
  let n = 0;
  for (let i = channel; i < samples.length; i += channels) {
    const t = n / rate;
    re += samples[i] * Math.cos(2 * Math.PI * hz * t);
    im += samples[i] * Math.sin(2 * Math.PI * hz * t);
    n += 1;
  }
  return n === 0 ? 0 : (2 * Math.hypot(re, im)) / n;
}
