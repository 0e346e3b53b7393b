// A repeating timer as one start/stop pair, for the watches that tick while something runs.

export interface Interval {
  /** Starts ticking; while it ticks, another start changes nothing (one timer, its first phase). */
  start(): void;
  /** Stops ticking; harmless when stopped. A later start ticks anew. */
  stop(): void;
}

/** `tick` every `everyMs` milliseconds between a start and a stop; the first tick comes a period after the start. */
export function createInterval(tick: () => void, everyMs: number): Interval {
  let timer: ReturnType<typeof setInterval> | null = null;
  return {
    start() {
      if (timer === null) timer = setInterval(tick, everyMs);
    },
    stop() {
      if (timer !== null) clearInterval(timer);
      timer = null;
    },
  };
}
