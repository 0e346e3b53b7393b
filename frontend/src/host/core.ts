import { errorText, internals } from './internals';

/** Argument object of a command; byte values may be Uint8Array (sent as binary attachments). */
export type InvokeArgs = Record<string, unknown>;

/**
 * Calls a back-end command (`snake_case` name) or a host facility (`plugin:<plugin>|<command>`).
 * Commands without arguments are called with `args` left out. Resolves with the reply as the
 * host gives it (JSON value, or ArrayBuffer for raw-byte replies); rejects with the error text,
 * always a plain string.
 */
export async function invoke<T = unknown>(cmd: string, args?: InvokeArgs | Uint8Array): Promise<T> {
  try {
    return (await internals().invoke(cmd, args)) as T;
  } catch (error) {
    throw errorText(error);
  }
}
