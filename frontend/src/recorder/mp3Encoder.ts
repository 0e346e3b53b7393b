// The recorder's MP3 encoder: MPEG-1 Layer III, 44.1 kHz, constant 128 kbit/s, mono or plain
// (not joint) stereo. The encoder writes no ID3 tag and no leading Xing/Info frame and keeps its
// bit reservoir off, so every frame carries its own audio and two streams joined byte by byte
// decode as one; the pill and the back end join recordings that way.
//
// The encoder is @breezystack/lamejs (the maintained ES-module build of lamejs, LGPL-3.0, pure
// JavaScript, no WebAssembly to load): its encoder object is fixed to exactly these properties.
// wasm-media-encoders was measured and left out: it offers no switch for the bit reservoir
// (every frame but the first points back into earlier ones) and codes two channels as joint
// stereo. tests/recorder/mp3Encoder.test.ts checks the frames and decodes joined streams.
import { Mp3Encoder as LameEncoder } from '@breezystack/lamejs';

export interface Mp3Encoder {
  /** Encodes one block (the right channel only for stereo); answers the bytes produced, maybe none. */
  encode(left: Int16Array, right?: Int16Array): Uint8Array;
  /** Ends the stream; answers its last bytes. */
  flush(): Uint8Array;
}

// The package answers signed bytes although its typings say otherwise; the page wants unsigned.
function unsigned(bytes: ArrayLike<number> & { buffer?: ArrayBufferLike; byteOffset?: number }): Uint8Array {
  if (bytes instanceof Uint8Array) return bytes.slice();
  if (ArrayBuffer.isView(bytes)) return new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength).slice();
  return Uint8Array.from(bytes);
}

/**
 * lamejs's encoder is fixed to what the stream needs: stereo mode (no joint stereo; one channel
 * gives mono), no VBR information frame, no ID3 tag, bit reservoir disabled.
 */
export function createMp3Encoder(channels: 1 | 2, sampleRate: number, kbps: number): Mp3Encoder {
  const lame = new LameEncoder(channels, sampleRate, kbps);
  return {
    encode: (left, right) => unsigned(channels === 2 ? lame.encodeBuffer(left, right ?? left) : lame.encodeBuffer(left)),
    flush: () => unsigned(lame.flush()),
  };
}
