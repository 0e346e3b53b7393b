// The library's mirror of the running recording: it holds the last state the recorder pill
// broadcast and drops it after 4 s without one, so a recorder that vanished is not shown for ever.
import { ref, shallowRef } from 'vue';
import type { PillPhase, RecorderStateEvent } from '@/recorder/pillContext';

export const stripStaleMs = 4000;

export interface StripReports {
  recordingChange(key: string | null): void;
  recordingActive(active: boolean): void;
  recordingPhase(phase: PillPhase | null): void;
}

/** The state's `meetingId` as decimal text, else its `localRecordingId`, else null. */
export function recordingKeyOf(state: Pick<RecorderStateEvent, 'meetingId' | 'localRecordingId'> | null): string | null {
  if (!state) return null;
  if (typeof state.meetingId === 'number' && Number.isFinite(state.meetingId)) return String(state.meetingId);
  return typeof state.localRecordingId === 'string' && state.localRecordingId !== '' ? state.localRecordingId : null;
}

const isObject = (value: unknown): value is Record<string, unknown> => typeof value === 'object' && value !== null && !Array.isArray(value);

export function useRecorderStrip(reports: StripReports) {
  const held = shallowRef<RecorderStateEvent | null>(null);
  const stale = ref<ReturnType<typeof setTimeout> | null>(null);

  function stopTimer() {
    if (stale.value !== null) clearTimeout(stale.value);
    stale.value = null;
  }

  function setHeld(state: RecorderStateEvent | null) {
    held.value = state;
    reports.recordingChange(recordingKeyOf(state));
    reports.recordingActive(state?.phase === 'recording');
    reports.recordingPhase(state?.phase ?? null);
  }

  function receive(payload: unknown) {
    if (!isObject(payload) || typeof payload.phase !== 'string') return;
    stopTimer();
    if (payload.phase === 'closed') {
      reports.recordingPhase('closed');
      setHeld(null);
      return;
    }
    setHeld(payload as unknown as RecorderStateEvent);
    stale.value = setTimeout(() => {
      stale.value = null;
      setHeld(null);
    }, stripStaleMs);
  }

  return { held, receive, stopTimer };
}

/** Bar height in percent of the bar area: √value × 150, kept within 12 … 100. */
export function stripBarPercent(value: number): number {
  const safe = Number.isFinite(value) && value > 0 ? value : 0;
  return Math.max(12, Math.min(100, Math.sqrt(safe) * 150));
}
