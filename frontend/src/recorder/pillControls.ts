// What the user does to the pill and through the tray: pause and resume, the expanded face, the
// pill hidden while the library shows the recording, and the library opened on the recording.
import type { Ref } from 'vue';
import { emit } from '@/host';
import { windows } from '@/lib/backendBridge';
import type { PillContext } from '@/recorder/pillContext';

export const recordingRevealEvent = 'recording://reveal';

export interface PillControls {
  setPillHidden(hidden: boolean): void;
  handlePause(): Promise<void>;
  handleResume(): Promise<void>;
  expand(): void;
  collapse(): void;
  openMeetingsWindow(): Promise<void>;
}

export function createPillControls(ctx: PillContext, pillHidden: Ref<boolean>): PillControls {
  const { recorder, stopRequested, setTrayRecording } = ctx;
  return {
    setPillHidden(hidden) {
      pillHidden.value = hidden;
      ctx.window.setIgnoreCursorEvents(hidden).catch(() => {});
    },
    async handlePause() {
      // Once a stop began the tray shows no recording; a late pause must not bring it back.
      if (stopRequested.value) return;
      recorder.pauseRecording();
      ctx.withdrawMeetingEndPrompt();
      await setTrayRecording(true, true);
    },
    async handleResume() {
      if (stopRequested.value) return;
      recorder.resumeRecording();
      await setTrayRecording(true, false);
    },
    expand() {
      if (!ctx.isFinalizing.value && ctx.finalizeOutcome.value === null) ctx.expanded.value = true;
    },
    collapse() {
      ctx.expanded.value = false;
    },
    async openMeetingsWindow() {
      try {
        await windows.createLibrary();
        await emit(recordingRevealEvent);
      } catch (failure) {
        console.error('Failed to open meetings window', failure);
      }
    },
  };
}
