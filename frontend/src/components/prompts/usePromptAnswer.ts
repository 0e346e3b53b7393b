// How a prompt view talks to the back end: the answer command (then the window closes
// itself; a failed close is ignored, the back end may have closed it already) and the
// resize command while the menu is open.
import { getCurrentWindow } from '@/host';
import type { PromptCommands } from '@/lib/backendBridge';

export function promptQuery(): string {
  const hash = window.location.hash;
  const at = hash.indexOf('?');
  return at < 0 ? '' : hash.slice(at);
}

export function usePromptAnswer(commands: PromptCommands) {
  async function answer(value: boolean): Promise<void> {
    try {
      await commands.answer(value);
    } catch {
      return; // the window stays; the user may answer again
    }
    try {
      await getCurrentWindow().close();
    } catch {
      /* already closed by the back end */
    }
  }
  async function resize(expanded: boolean): Promise<void> {
    try {
      await commands.resize(expanded);
    } catch {
      /* the entry shows cut off by the smaller window */
    }
  }
  return { answer, resize };
}
