// The library window's state, put together from its parts: the meeting list of the active backend
// (libraryList), the selection (librarySelection), what it believes about the running recording
// (libraryRecorder), the record buttons (libraryStarts) and the search palette (librarySearch).
// This module adds the tabs, the clock, and the events and window triggers the view mounts.
import { computed, ref } from 'vue';
import { emit } from '@/host';
import { recorder as recorderCommands } from '@/lib/backendBridge';
import { hostSubscriptions, type HostSubscriptions } from '@/lib/hostSubscriptions';
import { groupPastMeetings, groupTodayMeetings } from '@/lib/libraryDates';
import { useMeetingList } from '@/lib/libraryList';
import { followRecording, useRecorderState } from '@/lib/libraryRecorder';
import { useLibrarySearch } from '@/lib/librarySearch';
import { useLibrarySelection } from '@/lib/librarySelection';
import { useRecordStarts } from '@/lib/libraryStarts';
import { backendChangedEvent, type MeetingListItem } from '@/lib/useBackend';

export type LibraryTab = 'today' | 'meetings';

export const nowRefreshMs = 30000;

/** What the view hands in: its child components and the join confirmation. */
export interface LibraryParts {
  detail(): { saveNotesNow?: () => Promise<void> | void } | null;
  pendingUploads(): { refresh(): Promise<void> } | null;
  requestConfirm(): Promise<boolean>;
}

export function useLibrary(parts: LibraryParts) {
  const activeTab = ref<LibraryTab>('meetings');
  const sidebarVisible = ref(true);
  const now = ref(new Date());

  const recorder = useRecorderState(sidebarVisible);
  const selection = useLibrarySelection(parts.detail);
  const list = useMeetingList({ recordingId: recorder.recordingId, loaded: afterLoad });
  const { selectedMeeting } = selection;
  const { recordingId, recordingActive, recorderOpen } = recorder;

  const groups = computed(() =>
    activeTab.value === 'today' ? groupTodayMeetings(list.displayed.value, now.value) : groupPastMeetings(list.displayed.value, now.value),
  );
  const nextUpcomingId = computed(() => groups.value.find((g) => g.key === 'upcoming')?.items[0]?.id ?? null);
  const selectedIsRecording = computed(
    () => recordingActive.value && (recordingId.value === null || recordingId.value === selectedMeeting.value?.id),
  );
  const showInRecording = computed(() => recordingActive.value && !selectedIsRecording.value);
  const recordDisabled = computed(() => recorderOpen.value || selectedIsRecording.value);

  // A first load selects the first entry shown; a later one refreshes the shown entry.
  async function afterLoad(result: MeetingListItem[], selectFirst: boolean) {
    const firstGroup = groups.value[0];
    if (selectFirst && !selectedMeeting.value && firstGroup?.items[0]) await selection.selectMeeting(firstGroup.items[0]);
    else selection.follow(result);
  }

  async function refreshPending() {
    await parts.pendingUploads()?.refresh();
  }

  const following = followRecording({ list, selection, recorder, sidebarVisible, refreshPending });
  const starts = useRecordStarts(selection, recorder, parts.requestConfirm);
  const search = useLibrarySearch(list.backend, selection);

  function onTitleUpdated(update: { id: string; title: string }) {
    list.retitle(update);
    selection.retitle(update);
  }

  // --- other triggers ---

  async function onUploaded(): Promise<void> {
    try {
      await emit('pending-upload://succeeded');
    } catch (error) {
      console.error('Failed to notify recorder of pending upload success', error);
    }
    await list.refresh();
  }

  function onVaultChanged() {
    selection.setSelectionDirectly(null);
    list.clearPins();
    void list.refresh(true);
  }

  function onBackendChanged() {
    selection.setSelectionDirectly(null);
    list.clearPins();
    void list.refresh();
  }

  function onFocus() {
    now.value = new Date();
    void list.refresh();
    void refreshPending();
    void recorder.checkRecorderWindow();
  }

  // --- lifecycle ---

  let subscriptions: HostSubscriptions | null = null;
  let timer: ReturnType<typeof setInterval> | null = null;

  async function mount(): Promise<void> {
    const events = (subscriptions = hostSubscriptions());
    const first = list.refresh(true).then(async () => {
      try {
        const id = await recorderCommands.activeMeetingId();
        if (id !== null && id !== undefined && !selectedMeeting.value) await following.selectRecordedMeeting(id);
      } catch (error) {
        console.error('Failed to query active recording', error);
      }
    });
    const windows = recorder.checkRecorderWindow();
    await events.on('recording://started', following.onRecordingStarted);
    await events.on('recording://state', recorder.onRecordingState);
    await events.on('recording://reveal', following.revealRecording);
    await events.on('vault://changed', onVaultChanged);
    await events.on(backendChangedEvent, onBackendChanged);
    timer = setInterval(() => (now.value = new Date()), nowRefreshMs);
    window.addEventListener('focus', onFocus);
    window.addEventListener('keydown', search.onKey);
    await Promise.all([first, windows]);
  }

  function unmount() {
    subscriptions?.stopAll();
    if (timer !== null) clearInterval(timer);
    window.removeEventListener('focus', onFocus);
    window.removeEventListener('keydown', search.onKey);
  }

  return {
    meetings: list.meetings,
    loading: list.loading,
    loadError: list.loadError,
    backend: list.backend,
    activeTab,
    sidebarVisible,
    selectedMeeting,
    searchOpen: search.searchOpen,
    now,
    pinnedMeetings: list.pinnedMeetings,
    recorderOpen,
    recorderPhase: recorder.recorderPhase,
    recordingId,
    recordingActive,
    displayed: list.displayed,
    groups,
    nextUpcomingId,
    recordingStarting: recorder.recordingStarting,
    selectedIsRecording,
    showInRecording,
    recordDisabled,
    refreshMeetings: list.refresh,
    selectMeeting: selection.selectMeeting,
    closeDetail: selection.closeDetail,
    onTitleUpdated,
    recordAction: starts.recordAction,
    startListedMeeting: starts.startListedMeeting,
    revealRecording: following.revealRecording,
    onStripPhase: following.onStripPhase,
    onStripChange: recorder.onStripChange,
    onStripActive: recorder.onStripActive,
    searchMeetings: search.searchMeetings,
    openSearch: search.openSearch,
    onPaletteSelect: search.onPaletteSelect,
    onGoToNotes: search.onGoToNotes,
    onUploaded,
    mount,
    unmount,
  };
}

export type Library = ReturnType<typeof useLibrary>;
