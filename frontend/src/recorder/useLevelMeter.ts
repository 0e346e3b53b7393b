// The pill's level meter: the spectrum of the recorder's analyser, read once per animation frame.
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

const silent = () => new Array<number>(binCount).fill(0);

export function useLevelMeter(overrides: Partial<AudioEnvironment> = {}): LevelMeter {
  const env = audioEnvironment(overrides);
  const levels = shallowRef<number[]>(silent());
  let analyser: AnalyserNode | null = null;
  let buffer: Uint8Array<ArrayBuffer> | null = null;
  let frame: number | null = null;

  function read(): void {
    frame = null;
    if (!analyser || !buffer) return;
    analyser.getByteFrequencyData(buffer);
    levels.value = Array.from(buffer, (value) => value / 255);
    frame = env.requestFrame(read);
  }

  function stop(): void {
    if (frame !== null) env.cancelFrame(frame);
    frame = null;
    analyser = null;
    buffer = null;
    levels.value = silent();
  }

  function start(node: AnalyserNode): void {
    stop();
    analyser = node;
    analyser.fftSize = fftSize;
    buffer = new Uint8Array(binCount);
    read();
  }

  if (getCurrentScope()) onScopeDispose(stop);
  return { levels, start, stop };
}
