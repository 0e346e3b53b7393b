// The pill's level meter: the spectrum the recorder reads from each block, read once a block's
// time (about 93 ms: the recorder reports its level once per block) and not per animation frame:
// reading every frame would only make the pill draw (and the host composite its transparent
// window) sixty times a second for changes the eye takes in at the block's pace anyway, and even
// one frame request a block keeps the host's display clock (a thread of the program's process
// ticking at the display's rate) and the page's frame machinery running for it. `levels` changes
// only when the spectrum did; the pill then draws at its next frame.
import { getCurrentScope, onScopeDispose, shallowRef, type Ref } from 'vue';
import { binCount } from '@/recorder/spectrum';
import type { LevelSource } from '@/recorder/useAudioRecorder';

export interface LevelMeter {
  /** 32 values 0..1; all 0 while stopped. */
  levels: Ref<number[]>;
  /** Reads `source` (32 frequency bins of 689 Hz each at 44.1 kHz) until `stop`. */
  start(source: LevelSource): void;
  stop(): void;
}

/** The time of one recorder block (4,096 frames at 44.1 kHz), between two reads. */
export const meterReadIntervalMs = 93;

const silent = () => new Array<number>(binCount).fill(0);

export function useLevelMeter(): LevelMeter {
  const levels = shallowRef<number[]>(silent());
  let source: LevelSource | null = null;
  let buffer: Uint8Array<ArrayBuffer> | null = null;
  // The bytes of the last read, to tell whether the spectrum changed.
  let last: Uint8Array<ArrayBuffer> | null = null;
  let wait: ReturnType<typeof setTimeout> | null = null;

  function read(): void {
    wait = null;
    if (!source || !buffer || !last) return;
    source.getByteFrequencyData(buffer);
    if (!sameBytes(buffer, last)) {
      last.set(buffer);
      levels.value = Array.from(buffer, (value) => value / 255);
    }
    wait = setTimeout(read, meterReadIntervalMs);
  }

  function stop(): void {
    if (wait !== null) clearTimeout(wait);
    wait = null;
    last = null;
    source = null;
    buffer = null;
    levels.value = silent();
  }

  function start(next: LevelSource): void {
    stop();
    source = next;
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
