// The recorder's MP3 encoder: MPEG-1 Layer III, 44.1 kHz, constant 128 kbit/s, mono or plain
// (not joint) stereo. The encoder writes no ID3 tag and no leading Xing/Info frame and keeps its
// bit reservoir off, so every frame carries its own audio and two streams joined byte by byte
// decode as one; the pill and the back end join recordings that way.
//
// The encoder is LAME's library compiled to WebAssembly (mp3.wasm, built by
// tools/mp3-wasm/build.sh from vorn_mp3.c, which fixes LAME to exactly these properties). It
// takes about a fifth of the processor time of the pure-script lamejs it replaced. The packaged
// WebAssembly builds of LAME (wasm-media-encoders, @mediabunny/mp3-encoder) were left out: they
// offer no switch for the bit reservoir and code two channels as joint stereo.
// tests/recorder/mp3Encoder.test.ts checks the frames and decodes joined streams.
import mp3WasmUrl from '@/recorder/mp3.wasm?inline';

export interface Mp3Encoder {
  /** Encodes one block (the right channel only for stereo); answers the bytes produced, maybe none. */
  encode(left: Int16Array, right?: Int16Array): Uint8Array;
  /** Ends the stream; answers its last bytes. */
  flush(): Uint8Array;
}

interface Mp3Exports {
  memory: WebAssembly.Memory;
  _initialize(): void;
  vorn_mp3_open(channels: number, sampleRate: number, kbps: number, quality: number): number;
  vorn_mp3_left(self: number): number;
  vorn_mp3_right(self: number): number;
  vorn_mp3_out(self: number): number;
  vorn_mp3_max_frames(): number;
  vorn_mp3_encode(self: number, frames: number): number;
  vorn_mp3_flush(self: number): number;
  vorn_mp3_close(self: number): void;
}

/** LAME's quality 3, what the recorder's encoder has always used (the pure-script one too). */
const lameQuality = 3;

let compiled: WebAssembly.Module | null = null;

function mp3Module(): WebAssembly.Module {
  if (!compiled) {
    const base64 = mp3WasmUrl.slice(mp3WasmUrl.indexOf(',') + 1);
    const text = atob(base64);
    const bytes = new Uint8Array(text.length);
    for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
    compiled = new WebAssembly.Module(bytes);
  }
  return compiled;
}

// The C library asks for a few system calls (LAME's reports, which vorn_mp3.c silences); a page
// has no files, so each answers "not supported" and an exit is an error.
function systemImports(module: WebAssembly.Module): WebAssembly.Imports {
  const imports: Record<string, Record<string, () => number>> = {};
  for (const { module: from, name } of WebAssembly.Module.imports(module)) {
    imports[from] ??= {};
    imports[from][name] =
      name === 'proc_exit'
        ? () => {
            throw new Error('the MP3 encoder exited');
          }
        : () => 52; // ENOSYS
  }
  return imports;
}

/**
 * One encoder is one instance of the module, with a memory of its own that goes with it; its
 * input and output buffers live in that memory and are reused for every block.
 */
export function createMp3Encoder(channels: 1 | 2, sampleRate: number, kbps: number): Mp3Encoder {
  const module = mp3Module();
  const wasm = new WebAssembly.Instance(module, systemImports(module)).exports as unknown as Mp3Exports;
  wasm._initialize();
  const self = wasm.vorn_mp3_open(channels, sampleRate, kbps, lameQuality);
  if (self === 0) throw new Error(`the MP3 encoder refused ${channels} channels at ${sampleRate} Hz, ${kbps} kbit/s`);
  const maxFrames = wasm.vorn_mp3_max_frames();
  // The memory does not grow after the start (LAME allocates at the open), but views are
  // taken fresh in case it does: a grown memory detaches the old ones.
  const samples = (at: number) => new Int16Array(wasm.memory.buffer, at, maxFrames);
  const answer = (length: number, step: string): Uint8Array => {
    if (length < 0) throw new Error(`the MP3 encoder failed to ${step} (${length})`);
    return new Uint8Array(wasm.memory.buffer, wasm.vorn_mp3_out(self), length).slice();
  };
  const leftAt = wasm.vorn_mp3_left(self);
  const rightAt = wasm.vorn_mp3_right(self);

  function encode(left: Int16Array, right?: Int16Array): Uint8Array {
    const parts: Uint8Array[] = [];
    for (let from = 0; from < left.length; from += maxFrames) {
      const frames = Math.min(maxFrames, left.length - from);
      samples(leftAt).set(left.subarray(from, from + frames));
      if (channels === 2) samples(rightAt).set((right ?? left).subarray(from, from + frames));
      parts.push(answer(wasm.vorn_mp3_encode(self, frames), 'encode'));
    }
    if (parts.length <= 1) return parts[0] ?? new Uint8Array(0);
    const bytes = new Uint8Array(parts.reduce((n, part) => n + part.length, 0));
    let at = 0;
    for (const part of parts) {
      bytes.set(part, at);
      at += part.length;
    }
    return bytes;
  }

  return {
    encode,
    flush: () => answer(wasm.vorn_mp3_flush(self), 'flush'),
  };
}
