// Moving the frameless recorder window by its drag handle: the window follows the pointer's
// screen movement from where the press began. Where the window began is asked of the host:
// the page's own window.screenX/Y is not the window's place everywhere (a browser page's is its
// browser window's), and a move made from it would throw the window off the screen.

export interface WindowDrag {
  startDrag(event: PointerEvent): void;
  endDrag(): void;
}

interface DragRecord {
  pointerId: number;
  startPointerX: number;
  startPointerY: number;
  // Known once the host has said where the window is; moves wait for it.
  startWindow: { x: number; y: number } | null;
  pendingPointer: { x: number; y: number } | null;
  handle: Element;
}

export function createWindowDrag(
  moveWindow: (x: number, y: number) => Promise<void>,
  windowPosition: () => Promise<{ x: number; y: number }>,
): WindowDrag {
  let drag: DragRecord | null = null;

  const mainButtonHeld = (event: PointerEvent) => (event.buttons & 1) === 1;

  function onDragMove(event: PointerEvent): void {
    if (!drag || event.pointerId !== drag.pointerId || !event.isPrimary || !mainButtonHeld(event)) return;
    event.preventDefault();
    if (!drag.startWindow) {
      drag.pendingPointer = { x: event.screenX, y: event.screenY };
      return;
    }
    moveTo(drag, event.screenX, event.screenY);
  }

  function moveTo(record: DragRecord, pointerX: number, pointerY: number): void {
    if (!record.startWindow) return;
    const x = record.startWindow.x + pointerX - record.startPointerX;
    const y = record.startWindow.y + pointerY - record.startPointerY;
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
    const record: DragRecord = {
      pointerId: event.pointerId,
      startPointerX: event.screenX,
      startPointerY: event.screenY,
      startWindow: null,
      pendingPointer: null,
      handle,
    };
    drag = record;
    windowPosition().then(
      (position) => {
        if (drag !== record) return;
        record.startWindow = position;
        const pending = record.pendingPointer;
        record.pendingPointer = null;
        if (pending) moveTo(record, pending.x, pending.y);
      },
      (failure) => {
        console.error('Failed to move recorder window', failure);
        if (drag === record) endDrag();
      },
    );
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
