import { invoke } from './core';

export interface OpenDialogOptions {
  /** Choose folders instead of files. */
  directory?: boolean;
  multiple?: boolean;
  /** Where the dialog starts. */
  defaultPath?: string;
}

/** Shows the host's file or folder chooser. Resolves with the chosen path(s), or null when cancelled. */
export function open(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  const sent: Record<string, unknown> = {
    directory: options.directory ?? false,
    multiple: options.multiple ?? false,
  };
  if (options.defaultPath !== undefined) sent.defaultPath = options.defaultPath;
  return invoke<string | string[] | null>('plugin:dialog|open', { options: sent });
}
