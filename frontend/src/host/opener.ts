import { invoke } from './core';

/**
 * Opens an address (web page or system settings page) with the system's handler, or with the
 * program named by `openWith`. The host refuses addresses outside its allowed patterns.
 */
export async function openUrl(url: string, openWith?: string): Promise<void> {
  await invoke('plugin:opener|open_url', openWith === undefined ? { url } : { url, with: openWith });
}

/** Shows the given files in the system's file manager. */
export async function revealItemInDir(paths: string | string[]): Promise<void> {
  await invoke('plugin:opener|reveal_item_in_dir', { paths: Array.isArray(paths) ? paths : [paths] });
}
