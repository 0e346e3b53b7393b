// The recorder window's own operations through the host, in logical pixels.
import { getCurrentWindow, LogicalPosition } from '@/host';
import type { PillWindow } from '@/recorder/pillContext';

export function hostWindow(): PillWindow {
  const current = getCurrentWindow();
  return {
    show: () => current.show(),
    close: () => current.close(),
    setPosition: (x, y) => current.setPosition(new LogicalPosition(x, y)),
    position: async () => {
      const at = await current.outerPosition();
      const scale = window.devicePixelRatio || 1;
      return { x: at.x / scale, y: at.y / scale };
    },
    setIgnoreCursorEvents: (ignore) => current.setIgnoreCursorEvents(ignore),
  };
}
