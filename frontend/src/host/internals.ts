/**
 * The object the desktop host injects into every page before the page's own scripts run.
 * Only this folder reads it; the rest of the page calls the typed functions of `@/host`.
 */
export interface VornInternals {
  /** Label of the window the page runs in (`main`, `settings`, `waveform`, ...). */
  readonly label: string;
  /**
   * Calls a command. `body` is a plain object, `undefined`/`null` for no arguments, or a
   * Uint8Array sent as a raw byte body; Uint8Array/ArrayBuffer values inside an object travel
   * as binary attachments. Resolves with the JSON reply (an ArrayBuffer for raw-byte replies)
   * and rejects with the error text.
   */
  invoke(cmd: string, body?: unknown): Promise<unknown>;
  /** Registers a page function for the host to call back; returns its id. */
  transformCallback(fn: (payload: unknown) => void, once?: boolean): number;
  /** Called by the host to run a registered function. */
  runCallback(id: number, payload: unknown): void;
  /** Forgets a registered function. */
  unregisterCallback(id: number): void;
}

declare global {
  interface Window {
    __VORN_INTERNALS__?: VornInternals;
  }
}

/** Failure text of every host operation when the page runs outside the desktop host. */
export const notInHostMessage = 'not running inside the vorn desktop host';

/** True when the host's injected object is present, i.e. the page runs inside the program. */
export function isInHost(): boolean {
  return typeof window !== 'undefined' && window.__VORN_INTERNALS__ != null;
}

/** The injected object; throws `notInHostMessage` (a plain string, like every host failure) when absent. */
export function internals(): VornInternals {
  const host = typeof window === 'undefined' ? undefined : window.__VORN_INTERNALS__;
  if (host == null) throw notInHostMessage;
  return host;
}

/**
 * The text of a failure, for every page module: host failures are already plain strings; an
 * Error, or an object that carries a message as some engines' media failures do, says its
 * message; anything else is converted. With `fallback`, a failure that says nothing (an empty
 * text or message, no message at all) reads as `fallback`.
 */
export function errorText(error: unknown, fallback?: string): string {
  const said = messageOf(error);
  if (fallback === undefined) return said ?? String(error);
  return said ? said : fallback;
}

function messageOf(error: unknown): string | null {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  if (typeof error === 'object' && error !== null && 'message' in error) return String(error.message);
  return null;
}
