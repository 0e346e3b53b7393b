// The recording clock: whole seconds of unpaused capture since the start, updated once a second
// and on every block.
import type { Ref } from 'vue';
import { createInterval } from '@/lib/interval';

export function recordingClock(durationSeconds: Ref<number>) {
  let startedAtMs = 0;
  let pausedTotalMs = 0;
  let pauseStartedAtMs: number | null = null;

  function update(): void {
    if (startedAtMs === 0) return;
    const now = Date.now();
    const paused = pausedTotalMs + (pauseStartedAtMs === null ? 0 : now - pauseStartedAtMs);
    durationSeconds.value = Math.max(0, Math.floor((now - startedAtMs - paused) / 1000));
  }
  const everySecond = createInterval(update, 1000);

  return {
    update,
    /** Until the next `start`, blocks move the clock no more. */
    reset() {
      startedAtMs = 0;
    },
    start(now: number) {
      startedAtMs = now;
      pausedTotalMs = 0;
      pauseStartedAtMs = null;
      everySecond.start();
    },
    pause(now: number) {
      pauseStartedAtMs = now;
    },
    resume(now: number) {
      pausedTotalMs += now - (pauseStartedAtMs ?? now);
      pauseStartedAtMs = null;
    },
    /** The timer stops; the seconds counted stay. */
    stop: everySecond.stop,
  };
}
