// What the library believes about the running recording: whether the recorder window is open,
// the phase the recorder strip reports, and which entry it records. While the strip reports,
// its reports win over the back end's recording events. The list follows the recording: the
// entry being recorded is pinned and selected, and a recording that ended reloads the list.
import { computed, nextTick, ref, watch, type Ref } from 'vue';
import { getAllWindows } from '@/host';
import type { MeetingList } from '@/lib/libraryList';
import type { LibrarySelection } from '@/lib/librarySelection';
import type { PillPhase } from '@/recorder/pillContext';

export type StripPhase = PillPhase | 'starting' | null;

export function useRecorderState(sidebarVisible: Ref<boolean>) {
  const recorderOpen = ref(false);
  const recorderPhase = ref<StripPhase>(null);
  const stripReported = ref(false);
  const recordingId = ref<string | null>(null);
  const recordingActive = ref(false);

  const recordingStarting = computed(
    () => recorderOpen.value && !recordingActive.value && (recorderPhase.value === null || recorderPhase.value === 'starting'),
  );

  function setRecorderOpen(open: boolean) {
    if (open === recorderOpen.value) return;
    recorderOpen.value = open;
    sidebarVisible.value = !open;
  }

  function markStarting() {
    recorderPhase.value = 'starting';
    setRecorderOpen(true);
  }

  function resetRecording() {
    stripReported.value = false;
    recordingActive.value = false;
    recorderPhase.value = null;
    setRecorderOpen(false);
  }

  function onStripChange(key: string | null) {
    recordingId.value = key;
  }

  function onStripActive(active: boolean) {
    recordingActive.value = active;
  }

  function onRecordingState(payload: unknown) {
    if (stripReported.value || typeof payload !== 'boolean') return;
    if (payload) markStarting();
    else resetRecording();
  }

  async function checkRecorderWindow(): Promise<void> {
    try {
      const labels = await getAllWindows();
      if (!labels.includes('waveform')) return resetRecording();
      if (!recordingActive.value && recorderPhase.value === null) recorderPhase.value = 'starting';
      setRecorderOpen(true);
    } catch (error) {
      console.error('Failed to read window state', error);
    }
  }

  return {
    recorderOpen,
    recorderPhase,
    stripReported,
    recordingId,
    recordingActive,
    recordingStarting,
    markStarting,
    resetRecording,
    onStripChange,
    onStripActive,
    onRecordingState,
    checkRecorderWindow,
  };
}

export type RecorderState = ReturnType<typeof useRecorderState>;

export interface RecordingFollowParts {
  list: MeetingList;
  selection: LibrarySelection;
  recorder: RecorderState;
  sidebarVisible: Ref<boolean>;
  refreshPending(): Promise<void>;
}

export function followRecording({ list, selection, recorder, sidebarVisible, refreshPending }: RecordingFollowParts) {
  const { recordingId } = recorder;
  const { selectedMeeting, selectMeeting } = selection;

  async function selectRecordedMeeting(meetingId: unknown): Promise<void> {
    if (meetingId === null || meetingId === undefined) return;
    const id = String(meetingId);
    let found = list.find(id);
    if (!found) {
      await list.refresh();
      await list.pin(id);
      found = list.find(id);
    }
    if (found) await selectMeeting(found);
  }

  function revealRecording() {
    const entry = list.displayed.value.find((m) => m.id === recordingId.value);
    if (recordingId.value !== null && entry) void selectMeeting(entry);
  }

  watch(recordingId, async (id, previous) => {
    if (id !== null) {
      await list.pin(id);
      const entry = list.find(id);
      if (entry && selectedMeeting.value?.id !== id) await selectMeeting(entry);
      return;
    }
    const wasSelected = previous !== null && selectedMeeting.value?.id === previous;
    await Promise.all([list.refresh(), refreshPending()]);
    if (wasSelected && selectedMeeting.value?.id === previous && !list.displayed.value.some((m) => m.id === previous)) {
      selection.setSelectionDirectly(list.displayed.value[0] ?? null);
    }
  });

  async function showSidebar(): Promise<boolean> {
    const wasShown = sidebarVisible.value;
    if (!wasShown) {
      sidebarVisible.value = true;
      await nextTick();
    }
    return wasShown;
  }

  async function onStripPhase(phase: StripPhase): Promise<void> {
    recorder.recorderPhase.value = phase;
    if (phase === null) return recorder.resetRecording();
    if (phase === 'closed') {
      const hadId = recordingId.value !== null;
      recorder.resetRecording();
      if (!hadId) await Promise.all([list.refresh(), refreshPending()]);
      return;
    }
    recorder.stripReported.value = true;
    if (phase !== 'uploading' && phase !== 'failed' && phase !== 'success') return;
    const wasShown = await showSidebar();
    if (phase === 'failed' && wasShown) await refreshPending();
    if (phase === 'success') await Promise.all([list.refresh(), wasShown ? refreshPending() : Promise.resolve()]);
  }

  function onRecordingStarted(payload: unknown) {
    recorder.markStarting();
    const meetingId = typeof payload === 'object' && payload !== null ? (payload as { meetingId?: unknown }).meetingId : undefined;
    void selectRecordedMeeting(meetingId);
  }

  return { selectRecordedMeeting, revealRecording, onStripPhase, onRecordingStarted };
}
