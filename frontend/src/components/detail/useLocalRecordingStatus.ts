// Follows a local recording's transcription and notes jobs: polls `local_recording_status` every
// 2 s while something is still running, and restarts after a retry. One timer at most is pending;
// answers of an older poll (before `begin`, `reset` or `stop`) are dropped.
import { computed, ref, shallowRef } from 'vue';
import { local } from '@/lib/backendBridge';
import type { RecordingStatusReport } from '@/types/records';

export const statusPollIntervalMs = 2000;

export type LocalProcessingStage = 'idle' | 'transcript-failed' | 'transcribing' | 'ready' | 'notes-failed' | 'notes-pending';

export function localProcessingStage(report: RecordingStatusReport | null): LocalProcessingStage {
  if (!report) return 'idle';
  if (report.status === 'failed') return 'transcript-failed';
  if (report.status === 'recording' || report.status === 'transcribing') return 'transcribing';
  if (report.hasNote || report.notesStatus === 'ready') return 'ready';
  if (report.notesStatus === 'failed') return 'notes-failed';
  return 'notes-pending';
}

const busy = (stage: LocalProcessingStage) => stage === 'transcribing' || stage === 'notes-pending';

/** `recordingId` gives the id of the shown local recording, or null when the detail is not local. */
export function useLocalRecordingStatus(recordingId: () => string | null) {
  const status = shallowRef<RecordingStatusReport | null>(null);
  const retrying = ref(false);
  const stage = computed(() => localProcessingStage(status.value));
  const hasTranscript = computed(() => status.value?.hasTranscript ?? false);
  const hasNote = computed(() => status.value?.hasNote ?? false);
  let pollNumber = 0;
  let timer: ReturnType<typeof setTimeout> | null = null;

  const clearTimer = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
  };

  const later = (number: number) => {
    clearTimer();
    timer = setTimeout(() => {
      timer = null;
      if (number === pollNumber) void poll(number);
    }, statusPollIntervalMs);
  };

  async function poll(number: number) {
    const id = recordingId();
    if (id === null) return;
    try {
      const report = await local.recordingStatus(id);
      if (number !== pollNumber) return;
      status.value = report;
      if (busy(stage.value)) later(number);
    } catch (error) {
      if (number !== pollNumber) return;
      console.error('local recording status poll failed', error);
      if (status.value === null || busy(stage.value)) later(number);
    }
  }

  function begin() {
    clearTimer();
    void poll(++pollNumber);
  }

  function reset() {
    pollNumber++;
    clearTimer();
    status.value = null;
  }

  function stop() {
    pollNumber++;
    clearTimer();
  }

  async function retry(shown: RecordingStatusReport, run: (id: string) => Promise<unknown>, failure: string) {
    const id = recordingId();
    if (id === null || retrying.value) return;
    retrying.value = true;
    status.value = shown;
    try {
      await run(id);
    } catch (error) {
      console.error(failure, error);
    }
    retrying.value = false;
    begin();
  }

  const retryTranscription = () =>
    retry(
      { status: 'transcribing', hasTranscript: false, hasNote: false, notesStatus: 'pending' },
      local.retryTranscription,
      'retry transcription failed',
    );

  const retryNotes = () =>
    retry({ status: 'done', hasTranscript: true, hasNote: false, notesStatus: 'pending' }, local.retryNotes, 'retry notes failed');

  return { status, stage, hasTranscript, hasNote, retrying, begin, reset, stop, retryTranscription, retryNotes };
}

export type LocalRecordingStatus = ReturnType<typeof useLocalRecordingStatus>;
