import { invoke } from './core';
import { errorText, internals } from './internals';

/** Whose events a listener hears, or which window an event goes to. */
export type HostTarget = { kind: 'Any' } | { kind: 'Window'; label: string };

/** What a listener receives for every delivered event. */
export interface HostEvent<T> {
  event: string;
  /** The listener's id. */
  id: number;
  payload: T;
}

export type EventHandler<T> = (event: HostEvent<T>) => void;

/** Ends a listening; safe to call more than once. Never rejects. */
export type UnlistenFn = () => Promise<void>;

export interface ListenOptions {
  /**
   * `{kind: 'Any'}` (the default) hears events from any sender; `{kind: 'Window', label}` (or the
   * label alone) hears events sent to every window and those sent to that window.
   */
  target?: HostTarget | string;
}

function toTarget(target: HostTarget | string | undefined): HostTarget {
  if (target === undefined) return { kind: 'Any' };
  return typeof target === 'string' ? { kind: 'Window', label: target } : target;
}

/**
 * Listens to `event` until the returned function is called. The handler is registered before the
 * host is asked, so an event delivered while the listen call is in flight is not lost. Rejects
 * with the host's error text when the host refuses the listener (nothing is left registered).
 */
export async function listen<T = unknown>(event: string, handler: EventHandler<T>, options: ListenOptions = {}): Promise<UnlistenFn> {
  const host = internals();
  const callbackId = host.transformCallback((message) => handler(message as HostEvent<T>));
  let eventId: number;
  try {
    eventId = await invoke<number>('plugin:event|listen', {
      event,
      target: toTarget(options.target),
      handler: callbackId,
    });
  } catch (error) {
    host.unregisterCallback(callbackId);
    throw error;
  }

  let listening = true;
  return async () => {
    if (!listening) return;
    listening = false;
    // Forget the handler first: from here on nothing reaches it, whatever the host answers.
    host.unregisterCallback(callbackId);
    try {
      await invoke('plugin:event|unlisten', { event, eventId });
    } catch (error) {
      console.error('Failed to stop listening for ' + event, errorText(error));
    }
  };
}

/** Like `listen`, but only the first delivered event reaches the handler, then listening ends. */
export async function once<T = unknown>(event: string, handler: EventHandler<T>, options: ListenOptions = {}): Promise<UnlistenFn> {
  let fired = false;
  // Assigned apart from its declaration: the handler may run before `listen` returns.
  let unlisten: UnlistenFn | undefined;
  // eslint-disable-next-line prefer-const
  unlisten = await listen<T>(
    event,
    (message) => {
      if (fired) return;
      fired = true;
      handler(message);
      void unlisten?.();
    },
    options,
  );
  // The event may have arrived while the listen call was in flight.
  if (fired) await unlisten();
  return unlisten;
}

/** Sends `event` to every window (and the back end's listeners). Resolves once the host took it. */
export async function emit(event: string, payload?: unknown): Promise<void> {
  await invoke('plugin:event|emit', { event, payload: payload ?? null });
}

/** Sends `event` to one window only (a label or a Window target). */
export async function emitTo(target: HostTarget | string, event: string, payload?: unknown): Promise<void> {
  await invoke('plugin:event|emit_to', { target: toTarget(target), event, payload: payload ?? null });
}
