import { invoke } from './core';

export interface StoreOptions {
  /** Write every change to disk at once, without an explicit save. */
  autoSave?: boolean;
}

/**
 * A handle on one store file of the host. The host keeps one store per file name, shared by every
 * window and the back end, so handles opened for the same file see the same values.
 */
export class Store {
  constructor(
    readonly path: string,
    /** The host's resource id of the store. */
    readonly rid: number,
  ) {}

  /** The stored value, or undefined when the key is absent. */
  async get<T = unknown>(key: string): Promise<T | undefined> {
    const [value, exists] = await invoke<[T, boolean]>('plugin:store|get', { rid: this.rid, key });
    return exists ? value : undefined;
  }

  async set(key: string, value: unknown): Promise<void> {
    await invoke('plugin:store|set', { rid: this.rid, key, value });
  }
}

/** Opens (or creates) the store file `path`, e.g. "settings.json". */
export async function load(path: string, options: StoreOptions = {}): Promise<Store> {
  const rid = await invoke<number>('plugin:store|load', { path, options });
  return new Store(path, rid);
}
