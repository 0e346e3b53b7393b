// Loading one meeting into the detail pane and everything that belongs to that load: the tab, the
// cloud transcript, the prep, the rename and the re-reads that follow a local recording's jobs.
// Every load raises `loadNumber`; an answer of an older load changes nothing.
import { computed, ref, shallowRef, watch, type Ref } from 'vue';
import { local } from '@/lib/backendBridge';
import type { TranscriptChunk } from '@/lib/autoJoin';
import { resolveBackend, type MeetingDetail, type MeetingListItem, type RecordingBackend } from '@/lib/useBackend';
import { clipsOf, defaultTab, tabsFor, type TabKey } from './detailFormat';
import type { PersonalNote } from './usePersonalNote';
import { useLocalRecordingStatus } from './useLocalRecordingStatus';

export interface DetailLoaderOptions {
  item: () => MeetingListItem | null;
  note: PersonalNote;
  /** Runs first in every load (the clip dialog closes). */
  beforeLoad?: () => void;
  /** A local recording's notes job gave it a new title, now shown in the header. */
  retitled?: (title: string) => void;
}

export function useDetailLoader({ item, note, beforeLoad, retitled }: DetailLoaderOptions) {
  const loading = ref(false);
  const loadError = ref<string | null>(null);
  const detail = ref<MeetingDetail | null>(null) as Ref<MeetingDetail | null>;
  const backend = shallowRef<RecordingBackend | null>(null);
  const tab = ref<TabKey>('note');
  const cloudTranscript = shallowRef<TranscriptChunk[] | null>(null);
  const transcriptLoaded = ref(false);
  const transcriptLoading = ref(false);
  const selectedClip = ref<string | null>(null);
  const prepContent = ref<string | null>(null);
  const prepLoaded = ref(false);
  const prepLoading = ref(false);
  const prepError = ref<string | null>(null);
  let loadNumber = 0;

  const localId = () => (detail.value?.isLocal ? detail.value.id : null);
  const poller = useLocalRecordingStatus(localId);
  const tabs = computed(() => (detail.value ? tabsFor(detail.value, poller.hasTranscript.value) : []));

  function resetState() {
    detail.value = null;
    backend.value = null;
    loadError.value = null;
    loading.value = false;
    tab.value = 'note';
    cloudTranscript.value = null;
    transcriptLoaded.value = false;
    transcriptLoading.value = false;
    selectedClip.value = null;
    prepContent.value = null;
    prepLoaded.value = false;
    prepLoading.value = false;
    prepError.value = null;
    poller.reset();
    note.reset();
  }

  async function load() {
    beforeLoad?.();
    await note.flush();
    const number = ++loadNumber;
    const entry = item();
    // A fresh copy of the shown meeting (the list reloads when a job of it ends) keeps the tab
    // the user is on; another meeting opens on its default tab.
    const shownTab = detail.value && entry && detail.value.id === entry.id ? tab.value : null;
    resetState();
    if (!entry) return;
    loading.value = true;
    try {
      const chosen = await resolveBackend();
      const loaded = await chosen.getMeetingDetail(entry);
      if (number !== loadNumber) return;
      detail.value = loaded;
      backend.value = chosen;
      selectedClip.value = clipsOf(loaded)[0]?.transcript_id ?? null;
      const kept = shownTab && tabsFor(loaded, false).find((t) => t.key === shownTab && !t.disabled);
      tab.value = kept ? kept.key : defaultTab(loaded);
      if (tab.value === 'mynote') await note.load(entry);
      if (number === loadNumber && loaded.isLocal) poller.begin();
    } catch (error) {
      if (number !== loadNumber) return;
      console.error('Failed to load meeting detail', error);
      loadError.value = 'Could not load this meeting.';
    } finally {
      if (number === loadNumber) {
        loading.value = false;
        if (tab.value !== 'mynote') note.endSuppression();
      }
    }
  }

  async function loadCloudTranscript() {
    const entry = item();
    if (!detail.value || detail.value.isLocal || !backend.value || !entry || transcriptLoaded.value || transcriptLoading.value) return;
    const number = loadNumber;
    transcriptLoading.value = true;
    try {
      const answer = await backend.value.getMeetingTranscript(entry);
      if (number !== loadNumber) return;
      cloudTranscript.value = Array.isArray(answer) ? answer : null;
    } catch (error) {
      if (number !== loadNumber) return;
      console.error('Failed to load transcript', error);
      cloudTranscript.value = null;
    } finally {
      if (number === loadNumber) {
        transcriptLoaded.value = true;
        transcriptLoading.value = false;
      }
    }
  }

  async function loadPrep() {
    const prepId = detail.value?.prepId;
    if (prepId === undefined || prepId === null || !backend.value || prepLoaded.value || prepLoading.value) return;
    const number = loadNumber;
    prepLoading.value = true;
    prepError.value = null;
    try {
      const answer = await backend.value.getMeetingPrep(prepId);
      if (number !== loadNumber) return;
      prepContent.value = answer?.content ?? null;
      prepLoaded.value = true;
    } catch (error) {
      if (number !== loadNumber) return;
      console.error('Failed to load meeting prep', error);
      prepError.value = 'Could not load the meeting prep.';
    } finally {
      if (number === loadNumber) prepLoading.value = false;
    }
  }

  /** A click on a tab; disabled tabs do nothing. */
  function showTab(key: TabKey) {
    const target = tabs.value.find((t) => t.key === key);
    if (target && !target.disabled) tab.value = key;
  }

  watch(tab, (key) => {
    if (key === 'transcript') void loadCloudTranscript();
    else if (key === 'mynote') void note.load(item());
    else if (key === 'prep') void loadPrep();
  });

  /** Renames the shown meeting; answers the new title, or null when nothing was renamed. */
  async function rename(typed: string): Promise<string | null> {
    const title = typed.trim();
    if (!detail.value || !backend.value || title === '' || title === detail.value.title) return null;
    const number = loadNumber;
    await backend.value.renameMeeting(detail.value.id, title);
    if (number !== loadNumber || !detail.value) return null;
    detail.value.title = title;
    return title;
  }

  // The jobs of a local recording finished something: read it again.
  async function reread(kind: 'note' | 'transcript') {
    const id = localId();
    if (id === null) return;
    const number = loadNumber;
    try {
      const text = await local.readRecordingFile(id, kind);
      if (number !== loadNumber || !detail.value) return;
      if (kind === 'note') detail.value.note = text ?? undefined;
      else {
        detail.value.transcript = text ?? undefined;
        detail.value.hasTranscript = typeof text === 'string' && text !== '';
      }
    } catch (error) {
      console.error('reload local artifact failed', error);
    }
  }
  // The notes job names the recording as it writes the note: the header and the library's
  // list take the new title as soon as the note is there, not at the next reload of the list.
  async function rereadTitle() {
    const id = localId();
    if (id === null) return;
    const number = loadNumber;
    try {
      const title = (await local.listRecordings()).find((r) => r.id === id)?.title;
      if (number !== loadNumber || !detail.value || title === undefined || title === detail.value.title) return;
      detail.value.title = title;
      retitled?.(title);
    } catch (error) {
      console.error('reload local artifact failed', error);
    }
  }
  watch(poller.hasTranscript, (now, before) => now && !before && void reread('transcript'));
  watch(poller.hasNote, (now, before) => {
    if (!now || before) return;
    void reread('note');
    void rereadTitle();
  });

  /** After a clip was deleted: the detail again, keeping the tab and the rest of the view. */
  async function refreshAfterDelete() {
    const entry = item();
    if (!entry || !backend.value) return;
    const number = loadNumber;
    const fresh = await backend.value.getMeetingDetail(entry);
    if (number !== loadNumber) return;
    detail.value = fresh;
    const clips = clipsOf(fresh);
    if (!clips.some((c) => c.transcript_id === selectedClip.value)) selectedClip.value = clips[0]?.transcript_id ?? null;
    cloudTranscript.value = null;
    transcriptLoaded.value = false;
    if (tab.value === 'transcript') void loadCloudTranscript();
  }

  return {
    loading,
    loadError,
    detail,
    backend,
    tab,
    tabs,
    cloudTranscript,
    transcriptLoading,
    selectedClip,
    prepContent,
    prepLoading,
    prepError,
    poller,
    load,
    showTab,
    rename,
    refreshAfterDelete,
  };
}
