// The pill's level meter: the spectrum of the recorder's analyser, read at the next animation
// frame once a recorder block's time has passed since the last read. The recorder reports its
// level once per block (about 93 ms), so reading every frame would only make the pill draw (and
// the host composite its transparent window) sixty times a second for changes the eye takes in
// at the block's pace anyway; `levels` changes only when the spectrum did.
import { getCurrentScope, onScopeDispose, shallowRef, type Ref } from 'vue';
import { audioEnvironment, type AudioEnvironment } from '@/recorder/audioEnvironment';

/** 32 frequency bins of 689 Hz each at 44.1 kHz. */
const fftSize = 64;
const binCount = fftSize / 2;

export interface LevelMeter {
  /** 32 values 0..1; all 0 while stopped. */
  levels: Ref<number[]>;
  start(analyser: AnalyserNode): void;
  stop(): void;
}

/** The time of one recorder block (4,096 frames at 44.1 kHz), between two reads. */
export const meterReadIntervalMs = 93;

const silent = () => new Array<number>(binCount).fill(0);

export function useLevelMeter(overrides: Partial<AudioEnvironment> = {}): LevelMeter {
  const env = audioEnvironment(overrides);
  const levels = shallowRef<number[]>(silent());
  let analyser: AnalyserNode | null = null;
  let buffer: Uint8Array<ArrayBuffer> | null = null;
  // The bytes of the last read, to tell whether the spectrum changed.
  let last: Uint8Array<ArrayBuffer> | null = null;
  let frame: number | null = null;
  let wait: ReturnType<typeof setTimeout> | null = null;

  function read(): void {
    frame = null;
    if (!analyser || !buffer || !last) return;
    analyser.getByteFrequencyData(buffer);
    if (!sameBytes(buffer, last)) {
      last.set(buffer);
      levels.value = Array.from(buffer, (value) => value / 255);
    }
    wait = setTimeout(() => {
      wait = null;
      frame = env.requestFrame(read);
    }, meterReadIntervalMs);
  }

  function stop(): void {
    if (wait !== null) clearTimeout(wait);
    wait = null;
    if (frame !== null) env.cancelFrame(frame);
    frame = null;
    last = null;
    analyser = null;
    buffer = null;
    levels.value = silent();
  }

  function start(node: AnalyserNode): void {
    stop();
    analyser = node;
    analyser.fftSize = fftSize;
    buffer = new Uint8Array(binCount);
    last = new Uint8Array(binCount);
    read();
  }

  if (getCurrentScope()) onScopeDispose(stop);
  return { levels, start, stop };
}

function sameBytes(a: Uint8Array, b: Uint8Array): boolean {
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}
