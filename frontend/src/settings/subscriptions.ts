// The event listeners of one view. A listener whose registration finishes after the view went
// away is ended at once, so a late answer from the host leaves nothing behind.
import { listen, type UnlistenFn } from '@/host';

export interface Subscriptions {
  /** Starts hearing `event`; rejects with the host's text when it refuses the listener. */
  hear<T>(event: string, handler: (payload: T) => void): Promise<void>;
  /** Ends every listener, those still being registered included. */
  dispose(): void;
  readonly disposed: boolean;
}

export function createSubscriptions(): Subscriptions {
  const stops: UnlistenFn[] = [];
  let disposed = false;
  return {
    async hear<T>(event: string, handler: (payload: T) => void) {
      const stop = await listen<T>(event, (e) => handler(e.payload));
      if (disposed) void stop();
      else stops.push(stop);
    },
    dispose() {
      disposed = true;
      for (const stop of stops.splice(0)) void stop();
    },
    get disposed() {
      return disposed;
    },
  };
}

/** Writes a failure the user need not act on to the console: a fixed text, then the error. */
export function logFailure(text: string, error?: unknown): void {
  console.error(text, error);
}
