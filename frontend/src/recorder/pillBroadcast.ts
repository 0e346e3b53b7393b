// What the pill tells the other windows and the tray: its state on every block of levels, on each
// change and once a second, and the tray's recording flags. After "closed" nothing more is sent.
import { ref, watch, type ComputedRef, type Ref } from 'vue';
import { emit } from '@/host';
import { local, recorder as recorderCommands } from '@/lib/backendBridge';
import { localRecordingIdFromIso } from '@/lib/localRecordingId';
import type { RecordingBackend } from '@/lib/useBackend';
import { pillBars } from '@/recorder/centerOutBars';
import type { FinalizeOutcome, PillPhase, RecorderStateEvent } from '@/recorder/pillContext';
import type { AudioRecorder } from '@/recorder/useAudioRecorder';
import type { WaveformQuery } from '@/recorder/waveformQuery';

export const recorderStateEvent = 'recorder://state';

const heartbeatMs = 1000;

export async function setTrayRecording(isRecording: boolean, isPaused: boolean): Promise<void> {
  try {
    await recorderCommands.setTrayRecording(isRecording, isPaused);
  } catch (failure) {
    console.error('Failed to update tray recording state', failure);
  }
}

/**
 * The id the local recording will have (the one it continues, or the back end's answer for its
 * start); numbered so a late answer never overwrites a newer one. null for the cloud.
 */
export function localRecordingIdOf(recorder: AudioRecorder, backend: Ref<RecordingBackend | null>, query: WaveformQuery): Ref<string | null> {
  const localRecordingId = ref<string | null>(null);
  let request = 0;
  async function resolve(): Promise<void> {
    const mine = ++request;
    const startedAt = recorder.startedAt.value;
    if (startedAt === null || backend.value?.id !== 'local') {
      localRecordingId.value = null;
      return;
    }
    if (query.localAppendId) {
      localRecordingId.value = query.localAppendId;
      return;
    }
    try {
      const id = await local.recordingIdForStart(startedAt, query.forceNew);
      if (mine === request) localRecordingId.value = id;
    } catch (failure) {
      console.error('Failed to resolve local recording id; using new-recording id', failure);
      if (mine === request) localRecordingId.value = localRecordingIdFromIso(startedAt);
    }
  }
  watch([recorder.startedAt, () => backend.value?.id], () => void resolve(), { immediate: true });
  return localRecordingId;
}

export interface BroadcastParts {
  recorder: AudioRecorder;
  phase: ComputedRef<PillPhase>;
  backend: Ref<RecordingBackend | null>;
  meetingId: Ref<number | null>;
  localRecordingId: Ref<string | null>;
  isFinalizing: Ref<boolean>;
  finalizeOutcome: Ref<FinalizeOutcome | null>;
}

export function stateBroadcast({ recorder, phase, backend, meetingId, localRecordingId, isFinalizing, finalizeOutcome }: BroadcastParts) {
  let closedSent = false;

  function broadcastState(explicit?: PillPhase): void {
    if (closedSent) return;
    const sent = explicit ?? phase.value;
    if (sent === 'closed') closedSent = true;
    const state: RecorderStateEvent = {
      bars: pillBars(recorder.frameLevels.value),
      durationSeconds: recorder.durationSeconds.value,
      isPaused: recorder.isPaused.value,
      meetingId: meetingId.value,
      localRecordingId: backend.value?.id === 'local' ? localRecordingId.value : null,
      phase: sent,
    };
    emit(recorderStateEvent, state).catch(() => {});
  }

  // Every block changes the levels, so the other windows follow the pill about eleven times a second.
  watch([recorder.frameLevels, recorder.durationSeconds, recorder.isPaused, isFinalizing, finalizeOutcome], () => broadcastState(), {
    flush: 'sync',
  });
  const heartbeat = setInterval(() => broadcastState(), heartbeatMs);

  return { broadcastState, stopHeartbeat: () => clearInterval(heartbeat) };
}
