import { invoke } from './core';
import { internals } from './internals';

/** A position in scale-independent (logical) pixels. */
export class LogicalPosition {
  constructor(
    readonly x: number,
    readonly y: number,
  ) {}
}

/** A position in device pixels. */
export class PhysicalPosition {
  constructor(
    readonly x: number,
    readonly y: number,
  ) {}
}

/** The window the page runs in. Every operation rejects with the host's error text. */
export interface HostWindow {
  readonly label: string;
  close(): Promise<void>;
  show(): Promise<void>;
  setPosition(position: LogicalPosition | PhysicalPosition): Promise<void>;
  /** Where the window's top-left corner is on the screen, in device pixels. */
  outerPosition(): Promise<PhysicalPosition>;
  /** Starts a window drag; call it from a pointer-down handler. */
  startDragging(): Promise<void>;
  /** true: mouse input passes through the window; false: the window takes it again. */
  setIgnoreCursorEvents(ignore: boolean): Promise<void>;
}

function positionValue(position: LogicalPosition | PhysicalPosition) {
  const xy = { x: position.x, y: position.y };
  return position instanceof PhysicalPosition ? { Physical: xy } : { Logical: xy };
}

/** The current window. Throws the not-in-host text outside the desktop host. */
export function getCurrentWindow(): HostWindow {
  const label = internals().label;
  const call = async (command: string, args: Record<string, unknown> = {}) => {
    await invoke(`plugin:window|${command}`, { label, ...args });
  };
  return {
    label,
    close: () => call('close'),
    show: () => call('show'),
    setPosition: (position) => call('set_position', { value: positionValue(position) }),
    outerPosition: async () => {
      const at = await invoke<{ x: number; y: number }>('plugin:window|outer_position', { label });
      return new PhysicalPosition(at.x, at.y);
    },
    startDragging: () => call('start_dragging'),
    setIgnoreCursorEvents: (ignore) => call('set_ignore_cursor_events', { value: ignore }),
  };
}

/** Labels of every open window. */
export function getAllWindows(): Promise<string[]> {
  return invoke<string[]>('plugin:window|get_all_windows');
}
