// Moving the frameless recorder window by its drag handle: the window follows the pointer's
// screen movement from where the press began.

export interface WindowDrag {
  startDrag(event: PointerEvent): void;
  endDrag(): void;
}

interface DragRecord {
  pointerId: number;
  startPointerX: number;
  startPointerY: number;
  startWindowX: number;
  startWindowY: number;
  handle: Element;
}

export function createWindowDrag(
  moveWindow: (x: number, y: number) => Promise<void>,
  windowPosition: () => { x: number; y: number } = () => ({ x: window.screenX, y: window.screenY }),
): WindowDrag {
  let drag: DragRecord | null = null;

  const mainButtonHeld = (event: PointerEvent) => (event.buttons & 1) === 1;

  function onDragMove(event: PointerEvent): void {
    if (!drag || event.pointerId !== drag.pointerId || !event.isPrimary || !mainButtonHeld(event)) return;
    event.preventDefault();
    const x = drag.startWindowX + event.screenX - drag.startPointerX;
    const y = drag.startWindowY + event.screenY - drag.startPointerY;
    moveWindow(x, y).catch((failure) => {
      console.error('Failed to move recorder window', failure);
      endDrag();
    });
  }

  function onDragEnd(event: PointerEvent): void {
    if (drag && event.pointerId === drag.pointerId) endDrag();
  }

  function endDrag(): void {
    if (!drag) return;
    const { handle, pointerId } = drag;
    drag = null;
    document.removeEventListener('pointermove', onDragMove, true);
    document.removeEventListener('pointerup', onDragEnd, true);
    document.removeEventListener('pointercancel', onDragEnd, true);
    handle.removeEventListener('lostpointercapture', onDragEnd as EventListener);
    try {
      if (handle.hasPointerCapture?.(pointerId)) handle.releasePointerCapture(pointerId);
    } catch {
      // The capture is gone already.
    }
  }

  function startDrag(event: PointerEvent): void {
    if (!event.isPrimary || event.button !== 0) return;
    const handle = event.currentTarget instanceof Element ? event.currentTarget : null;
    if (!handle) return;
    endDrag();
    const position = windowPosition();
    drag = {
      pointerId: event.pointerId,
      startPointerX: event.screenX,
      startPointerY: event.screenY,
      startWindowX: position.x,
      startWindowY: position.y,
      handle,
    };
    document.addEventListener('pointermove', onDragMove, true);
    document.addEventListener('pointerup', onDragEnd, true);
    document.addEventListener('pointercancel', onDragEnd, true);
    handle.addEventListener('lostpointercapture', onDragEnd as EventListener);
    try {
      handle.setPointerCapture(event.pointerId);
    } catch {
      // Without capture the page-wide listeners still follow the pointer inside the window.
    }
  }

  return { startDrag, endDrag };
}
