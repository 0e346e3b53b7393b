// Event listeners a view holds while it is mounted. A listener that registers after the view
// stopped them (the registration is a host call) is removed at once.
import { listen, type UnlistenFn } from '@/host';

export interface HostSubscriptions {
  /** Listens for `event`; a failure to listen is logged, not thrown. */
  on<T = unknown>(event: string, handler: (payload: T) => void): Promise<void>;
  /** Removes every listener, and any that registers later. */
  stopAll(): void;
}

export function hostSubscriptions(): HostSubscriptions {
  const unlisteners: UnlistenFn[] = [];
  let stopped = false;
  return {
    async on<T>(event: string, handler: (payload: T) => void) {
      try {
        const unlisten = await listen<T>(event, (message) => handler(message.payload));
        if (stopped) void unlisten();
        else unlisteners.push(unlisten);
      } catch (failure) {
        console.error(`Failed to listen for ${event}`, failure);
      }
    },
    stopAll() {
      stopped = true;
      for (const unlisten of unlisteners.splice(0)) void unlisten();
    },
  };
}
