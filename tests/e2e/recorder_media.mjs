// Helpers of the recorder's browser tests: a tone as a WAV file for Chromium's fake microphone,
// MP3 frame reading, and decoding through ffmpeg.
import { spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import path from 'node:path';

/** A mono 16-bit WAV of a sine tone. */
export function toneWav(hz, seconds, rate = 44100, amplitude = 0.4) {
  const frames = Math.round(seconds * rate);
  const data = Buffer.alloc(frames * 2);
  for (let i = 0; i < frames; i++) {
    data.writeInt16LE(Math.round(amplitude * 32767 * Math.sin((2 * Math.PI * hz * i) / rate)), i * 2);
  }
  const header = Buffer.alloc(44);
  header.write('RIFF', 0);
  header.writeUInt32LE(36 + data.length, 4);
  header.write('WAVE', 8);
  header.write('fmt ', 12);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);
  header.writeUInt16LE(1, 22);
  header.writeUInt32LE(rate, 24);
  header.writeUInt32LE(rate * 2, 28);
  header.writeUInt16LE(2, 32);
  header.writeUInt16LE(16, 34);
  header.write('data', 36);
  header.writeUInt32LE(data.length, 40);
  return Buffer.concat([header, data]);
}

/**
 * Every frame of an MP3 stream; throws at anything that is no MPEG-1 Layer III frame at 128 kbit/s
 * and 44.1 kHz (so a tag or stray bytes fail the walk).
 */
export function mp3Frames(bytes) {
  const frames = [];
  let offset = 0;
  while (offset < bytes.length) {
    if (offset + 4 > bytes.length) throw new Error(`stray bytes at ${offset}`);
    const h = bytes.readUInt32BE(offset);
    if (h >>> 21 !== 0x7ff) throw new Error(`no frame sync at ${offset}`);
    const version = (h >>> 19) & 3;
    const layer = (h >>> 17) & 3;
    const bitrate = (h >>> 12) & 15;
    const rate = (h >>> 10) & 3;
    if (version !== 3 || layer !== 1 || bitrate !== 9 || rate !== 0) throw new Error(`unexpected frame header at ${offset}`);
    const padding = (h >>> 9) & 1;
    const mode = (h >>> 6) & 3;
    const side = offset + 4 + (((h >>> 16) & 1) === 0 ? 2 : 0);
    const mainDataBegin = (bytes[side] << 1) | (bytes[side + 1] >>> 7);
    frames.push({ offset, size: 417 + padding, mode, mainDataBegin });
    offset += 417 + padding;
  }
  return frames;
}

export const hasFfmpeg = spawnSync('ffmpeg', ['-version'], { stdio: 'ignore' }).status === 0;

/** Interleaved 16-bit stereo samples of an MP3. */
export function decodeStereo(bytes) {
  const result = spawnSync('ffmpeg', ['-v', 'error', '-f', 'mp3', '-i', 'pipe:0', '-f', 's16le', '-ac', '2', 'pipe:1'], {
    input: bytes,
    maxBuffer: 512 * 1024 * 1024,
  });
  if (result.status !== 0) throw new Error(`ffmpeg: ${result.stderr}`);
  const out = result.stdout;
  return new Int16Array(out.buffer.slice(out.byteOffset, out.byteOffset + out.byteLength));
}

/** The amplitude of one frequency in one channel of interleaved stereo samples. */
export function toneStrength(samples, channel, hz, rate = 44100) {
  let re = 0;
  let im = 0;
  let n = 0;
  for (let i = channel; i < samples.length; i += 2) {
    re += samples[i] * Math.cos((2 * Math.PI * hz * n) / rate);
    im += samples[i] * Math.sin((2 * Math.PI * hz * n) / rate);
    n += 1;
  }
  return n === 0 ? 0 : (2 * Math.hypot(re, im)) / n;
}

/** An MP3 of a sine tone made by ffmpeg in `folder` (128 kbit/s, 44.1 kHz), as bytes. */
export function toneMp3(folder, seconds, hz = 440) {
  const file = path.join(folder, `tone-${hz}.mp3`);
  const made = spawnSync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'lavfi', '-i', `sine=frequency=${hz}:duration=${seconds}`, '-ar', '44100', '-b:a', '128k', file]);
  if (made.status !== 0) throw new Error('ffmpeg could not make the MP3 fixture');
  return readFileSync(file);
}
