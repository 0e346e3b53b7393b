// The library window's state: the meeting list of the active backend, the selection, and what it
// believes about the running recording. Two counters order the work: only the newest list load
// writes the list, and only the newest selection (or close) writes the selection, after the
// detail pane saved its notes.
import { computed, nextTick, ref, shallowRef, watch } from 'vue';
import { emit, getAllWindows, listen, type UnlistenFn } from '@/host';
import { recorder, windows, type RecordingWindowArgs } from '@/lib/backendBridge';
import { groupPastMeetings, groupTodayMeetings } from '@/lib/libraryDates';
import { decideRecordStart, displayedMeetings, numericId } from '@/lib/libraryRecording';
import { shouldConfirmAssistantJoin } from '@/lib/autoJoin';
import { broadcastMeetingNotificationsSync } from '@/lib/useMeetingNotifications';
import { backendChangedEvent, resolveBackend, type CloudMeetingItem, type MeetingListItem, type RecordingBackend } from '@/lib/useBackend';
import type { PillPhase } from '@/recorder/pillContext';

export type LibraryTab = 'today' | 'meetings';

export const nowRefreshMs = 30000;
export const loadFailedText = 'Could not load meetings.';

/** What the view hands in: its child components and the join confirmation. */
export interface LibraryParts {
  detail(): { saveNotesNow?: () => Promise<void> | void } | null;
  pendingUploads(): { refresh(): Promise<void> } | null;
  requestConfirm(): Promise<boolean>;
}

type StripPhase = PillPhase | 'starting' | null;

const isMac = () => typeof navigator !== 'undefined' && /mac/i.test(navigator.platform ?? '');

/** Whether two list items (plain data) hold the same values. */
function sameValue(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  const keysA = Object.keys(a).filter((k) => (a as Record<string, unknown>)[k] !== undefined);
  const keysB = Object.keys(b).filter((k) => (b as Record<string, unknown>)[k] !== undefined);
  if (keysA.length !== keysB.length) return false;
  return keysA.every((k) => sameValue((a as Record<string, unknown>)[k], (b as Record<string, unknown>)[k]));
}

export function useLibrary(parts: LibraryParts) {
  const meetings = shallowRef<MeetingListItem[]>([]);
  const loading = ref(true);
  const loadError = ref<string | null>(null);
  const backend = shallowRef<RecordingBackend | null>(null);
  const activeTab = ref<LibraryTab>('meetings');
  const sidebarVisible = ref(true);
  const selectedMeeting = shallowRef<MeetingListItem | null>(null);
  const searchOpen = ref(false);
  const now = ref(new Date());
  const pinnedMeetings = shallowRef(new Map<string, MeetingListItem>());
  const recorderOpen = ref(false);
  const recorderPhase = ref<StripPhase>(null);
  const stripReported = ref(false);
  const recordingId = ref<string | null>(null);
  const recordingActive = ref(false);

  let loadNumber = 0;
  let selectionNumber = 0;

  const displayed = computed(() => displayedMeetings(meetings.value, pinnedMeetings.value, recordingId.value));
  const groups = computed(() =>
    activeTab.value === 'today' ? groupTodayMeetings(displayed.value, now.value) : groupPastMeetings(displayed.value, now.value),
  );
  const nextUpcomingId = computed(() => groups.value.find((g) => g.key === 'upcoming')?.items[0]?.id ?? null);
  const recordingStarting = computed(
    () => recorderOpen.value && !recordingActive.value && (recorderPhase.value === null || recorderPhase.value === 'starting'),
  );
  const selectedIsRecording = computed(
    () => recordingActive.value && (recordingId.value === null || recordingId.value === selectedMeeting.value?.id),
  );
  const showInRecording = computed(() => recordingActive.value && !selectedIsRecording.value);
  const recordDisabled = computed(() => recorderOpen.value || selectedIsRecording.value);

  // --- the recording state ---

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

  async function refreshPending() {
    await parts.pendingUploads()?.refresh();
  }

  // --- loading and selecting ---

  async function refreshMeetings(selectFirst = false): Promise<void> {
    const mine = ++loadNumber;
    loading.value = true;
    loadError.value = null;
    try {
      const resolved = await resolveBackend();
      backend.value = resolved;
      const result = await resolved.listMeetings();
      if (mine !== loadNumber) return;
      meetings.value = result;
      const ids = new Set(result.map((m) => m.id));
      if ([...pinnedMeetings.value.keys()].some((id) => ids.has(id))) {
        pinnedMeetings.value = new Map([...pinnedMeetings.value].filter(([id]) => !ids.has(id)));
      }
      broadcastMeetingNotificationsSync().catch((error) => console.warn('Failed to sync tray after meeting list refresh', error));
      const firstGroup = groups.value[0];
      if (selectFirst && !selectedMeeting.value && firstGroup?.items[0]) {
        await selectMeeting(firstGroup.items[0]);
      } else if (selectedMeeting.value) {
        const fresh = result.find((m) => m.id === selectedMeeting.value!.id);
        if (fresh) selectedMeeting.value = unlessUnchanged(keepPrepId(fresh, selectedMeeting.value), selectedMeeting.value);
      }
    } catch (error) {
      if (mine !== loadNumber) return;
      console.error('Failed to list meetings', error);
      loadError.value = loadFailedText;
    } finally {
      if (mine === loadNumber) loading.value = false;
    }
  }

  // The detail pane loads afresh for another item object. A reload (every window focus) that
  // finds the shown meeting as it was keeps the object, and so the pane, its tab and what is
  // being typed into its editor.
  function unlessUnchanged(fresh: MeetingListItem, shown: MeetingListItem): MeetingListItem {
    return sameValue(fresh, shown) ? shown : fresh;
  }

  function keepPrepId(fresh: MeetingListItem, old: MeetingListItem): MeetingListItem {
    if (fresh.kind !== 'cloud' || old.kind !== 'cloud') return fresh;
    if (fresh.prepId === undefined && old.prepId !== undefined) return { ...fresh, prepId: old.prepId };
    return fresh;
  }

  async function saveNotes() {
    try {
      await parts.detail()?.saveNotesNow?.();
    } catch (error) {
      console.error('Failed to save notes before changing the selection', error);
    }
  }

  async function selectMeeting(item: MeetingListItem): Promise<void> {
    if (selectedMeeting.value?.id === item.id) return;
    const mine = ++selectionNumber;
    await saveNotes();
    if (mine === selectionNumber) selectedMeeting.value = item;
  }

  async function closeDetail(): Promise<void> {
    const mine = ++selectionNumber;
    await saveNotes();
    if (mine === selectionNumber) selectedMeeting.value = null;
  }

  /** Sets the selection without waiting for the pane (a new list, a vanished recording). */
  function setSelectionDirectly(item: MeetingListItem | null) {
    selectionNumber += 1;
    selectedMeeting.value = item;
  }

  function onTitleUpdated(update: { id: string; title: string }) {
    meetings.value = meetings.value.map((m) => (m.id === update.id ? { ...m, title: update.title } : m));
    if (selectedMeeting.value?.id === update.id) selectedMeeting.value = { ...selectedMeeting.value, title: update.title };
  }

  // --- starting recordings ---

  async function startWindow(args: RecordingWindowArgs) {
    markStarting();
    await windows.startRecording(args);
  }

  async function recordAction(): Promise<void> {
    try {
      const resolved = await resolveBackend();
      const selected = selectedMeeting.value;
      const decision = decideRecordStart({
        usesPicker: resolved.usesMeetingPicker,
        detailOpen: selected !== null,
        shownMeeting: selected ? { numericId: numericId(selected.id) } : null,
      });
      if (decision.kind === 'morva-picker') {
        const args = decision.defaultMeetingId !== null ? { defaultMeetingId: decision.defaultMeetingId } : {};
        await windows.openMeetingPicker(args);
      } else if (decision.kind === 'local-new') await startWindow({ forceNew: true });
      else await startWindow({});
    } catch (error) {
      resetRecording();
      console.error('Failed to start recording', error);
    }
  }

  async function startListedMeeting(item: MeetingListItem): Promise<void> {
    try {
      const resolved = await resolveBackend();
      const scheduled = item.kind === 'cloud' ? item.autoJoinScheduled : undefined;
      if (shouldConfirmAssistantJoin(resolved.id, scheduled) && !(await parts.requestConfirm())) return;
      const id = numericId(item.id);
      if (resolved.id === 'morva' && id !== null) await startWindow({ meetingId: id });
      else if (resolved.usesMeetingPicker) await windows.openMeetingPicker({});
      else await startWindow({});
    } catch (error) {
      resetRecording();
      console.error('Failed to start recording', error);
    }
  }

  // --- following the running recording ---

  async function pinRecordedMeeting(id: string): Promise<void> {
    if (!/^[0-9]+$/.test(id)) return;
    if (meetings.value.some((m) => m.id === id) || pinnedMeetings.value.has(id)) return;
    try {
      const resolved = await resolveBackend();
      if (resolved.id !== 'morva') return;
      const probe: CloudMeetingItem = { kind: 'cloud', id, title: '', timestamp: new Date().toISOString(), autoJoinScheduled: false, canceled: false };
      const detail = await resolved.getMeetingDetail(probe);
      const entry: CloudMeetingItem = {
        kind: 'cloud',
        id,
        title: detail.title,
        timestamp: typeof detail.startAt === 'string' ? detail.startAt : undefined,
        endTimestamp: typeof detail.endAt === 'string' ? detail.endAt : undefined,
        autoJoinScheduled: false,
        canceled: false,
      };
      if (meetings.value.some((m) => m.id === id) || pinnedMeetings.value.has(id)) return;
      pinnedMeetings.value = new Map([...pinnedMeetings.value, [id, entry]]);
    } catch (error) {
      console.error('Failed to pin recorded meeting', error);
    }
  }

  async function selectRecordedMeeting(meetingId: unknown): Promise<void> {
    if (meetingId === null || meetingId === undefined) return;
    const id = String(meetingId);
    let found = displayed.value.find((m) => m.id === id);
    if (!found) {
      await refreshMeetings();
      await pinRecordedMeeting(id);
      found = displayed.value.find((m) => m.id === id);
    }
    if (found) await selectMeeting(found);
  }

  function revealRecording() {
    const entry = displayed.value.find((m) => m.id === recordingId.value);
    if (recordingId.value !== null && entry) void selectMeeting(entry);
  }

  watch(recordingId, async (id, previous) => {
    if (id !== null) {
      await pinRecordedMeeting(id);
      const entry = displayed.value.find((m) => m.id === id);
      if (entry && selectedMeeting.value?.id !== id) await selectMeeting(entry);
      return;
    }
    const wasSelected = previous !== null && selectedMeeting.value?.id === previous;
    await Promise.all([refreshMeetings(), refreshPending()]);
    if (wasSelected && selectedMeeting.value?.id === previous && !displayed.value.some((m) => m.id === previous)) {
      setSelectionDirectly(displayed.value[0] ?? null);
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
    recorderPhase.value = phase;
    if (phase === null) return resetRecording();
    if (phase === 'closed') {
      const hadId = recordingId.value !== null;
      resetRecording();
      if (!hadId) await Promise.all([refreshMeetings(), refreshPending()]);
      return;
    }
    stripReported.value = true;
    if (phase !== 'uploading' && phase !== 'failed' && phase !== 'success') return;
    const wasShown = await showSidebar();
    if (phase === 'failed' && wasShown) await refreshPending();
    if (phase === 'success') await Promise.all([refreshMeetings(), wasShown ? refreshPending() : Promise.resolve()]);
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

  function onRecordingStarted(payload: unknown) {
    markStarting();
    const meetingId = typeof payload === 'object' && payload !== null ? (payload as { meetingId?: unknown }).meetingId : undefined;
    void selectRecordedMeeting(meetingId);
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

  // --- search and other triggers ---

  async function searchMeetings(query: string): Promise<MeetingListItem[]> {
    const resolved = backend.value ?? (backend.value = await resolveBackend());
    return resolved.supportsSearch ? resolved.searchMeetings(query) : [];
  }

  function openSearch() {
    if (backend.value?.supportsSearch) searchOpen.value = true;
  }

  function onPaletteSelect(item: MeetingListItem) {
    searchOpen.value = false;
    void selectMeeting(item);
  }

  function onGoToNotes() {
    searchOpen.value = false;
    void closeDetail();
  }

  async function onUploaded(): Promise<void> {
    try {
      await emit('pending-upload://succeeded');
    } catch (error) {
      console.error('Failed to notify recorder of pending upload success', error);
    }
    await refreshMeetings();
  }

  function onVaultChanged() {
    setSelectionDirectly(null);
    pinnedMeetings.value = new Map();
    void refreshMeetings(true);
  }

  function onBackendChanged() {
    setSelectionDirectly(null);
    pinnedMeetings.value = new Map();
    void refreshMeetings();
  }

  function onFocus() {
    now.value = new Date();
    void refreshMeetings();
    void refreshPending();
    void checkRecorderWindow();
  }

  function onKey(event: KeyboardEvent) {
    const modifier = isMac() ? event.metaKey : event.ctrlKey;
    if (!modifier || event.key.toLowerCase() !== 'k' || !backend.value) return;
    if (!backend.value.supportsSearch) return;
    event.preventDefault();
    searchOpen.value = true;
  }

  // --- lifecycle ---

  const unlisteners: UnlistenFn[] = [];
  let timer: ReturnType<typeof setInterval> | null = null;
  let mounted = false;

  async function subscribe(event: string, handler: (payload: unknown) => void) {
    try {
      const stop = await listen(event, (message) => handler(message.payload));
      if (mounted) unlisteners.push(stop);
      else void stop();
    } catch (error) {
      console.error(`Failed to listen for ${event}`, error);
    }
  }

  async function mount(): Promise<void> {
    mounted = true;
    const first = refreshMeetings(true).then(async () => {
      try {
        const id = await recorder.activeMeetingId();
        if (id !== null && id !== undefined && !selectedMeeting.value) await selectRecordedMeeting(id);
      } catch (error) {
        console.error('Failed to query active recording', error);
      }
    });
    const windows = checkRecorderWindow();
    await subscribe('recording://started', onRecordingStarted);
    await subscribe('recording://state', onRecordingState);
    await subscribe('recording://reveal', revealRecording);
    await subscribe('vault://changed', onVaultChanged);
    await subscribe(backendChangedEvent, onBackendChanged);
    timer = setInterval(() => (now.value = new Date()), nowRefreshMs);
    window.addEventListener('focus', onFocus);
    window.addEventListener('keydown', onKey);
    await Promise.all([first, windows]);
  }

  function unmount() {
    mounted = false;
    if (timer !== null) clearInterval(timer);
    window.removeEventListener('focus', onFocus);
    window.removeEventListener('keydown', onKey);
    for (const stop of unlisteners.splice(0)) void stop();
  }

  return {
    meetings,
    loading,
    loadError,
    backend,
    activeTab,
    sidebarVisible,
    selectedMeeting,
    searchOpen,
    now,
    pinnedMeetings,
    recorderOpen,
    recorderPhase,
    recordingId,
    recordingActive,
    displayed,
    groups,
    nextUpcomingId,
    recordingStarting,
    selectedIsRecording,
    showInRecording,
    recordDisabled,
    refreshMeetings,
    selectMeeting,
    closeDetail,
    onTitleUpdated,
    recordAction,
    startListedMeeting,
    revealRecording,
    onStripPhase,
    onStripChange,
    onStripActive,
    searchMeetings,
    openSearch,
    onPaletteSelect,
    onGoToNotes,
    onUploaded,
    mount,
    unmount,
  };
}

export type Library = ReturnType<typeof useLibrary>;
