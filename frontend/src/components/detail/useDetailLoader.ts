// Loading one meeting into the detail pane and everything that belongs to that load: the tab, the
// cloud transcript, the prep, the rename and the re-reads that follow a local recording's jobs.
// Every load is counted; an answer of an older load changes nothing.
import { computed, ref, shallowRef, watch, type Ref } from 'vue';
import { resolveBackend, type MeetingDetail, type MeetingListItem, type RecordingBackend } from '@/lib/useBackend';
import { clipsOf, defaultTab, tabsFor, type TabKey } from './detailFormat';
import { createLoadCounter, useCloudTranscript, useMeetingPrep } from './detailLoads';
import { watchLocalRereads } from './localRereads';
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
  const selectedClip = ref<string | null>(null);
  const loads = createLoadCounter();
  const transcript = useCloudTranscript({ item, detail, backend, loads });
  const prep = useMeetingPrep({ item, detail, backend, loads });

  const localId = () => (detail.value?.isLocal ? detail.value.id : null);
  const poller = useLocalRecordingStatus(localId);
  watchLocalRereads({ detail, loads, poller, localId, retitled });
  const tabs = computed(() => (detail.value ? tabsFor(detail.value, poller.hasTranscript.value) : []));

  function resetState() {
    detail.value = null;
    backend.value = null;
    loadError.value = null;
    loading.value = false;
    tab.value = 'note';
    selectedClip.value = null;
    transcript.reset();
    prep.reset();
    poller.reset();
    note.reset();
  }

  async function load() {
    beforeLoad?.();
    await note.flush();
    const current = loads.begin();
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
      if (!current()) return;
      detail.value = loaded;
      backend.value = chosen;
      selectedClip.value = clipsOf(loaded)[0]?.transcript_id ?? null;
      const kept = shownTab && tabsFor(loaded, false).find((t) => t.key === shownTab && !t.disabled);
      tab.value = kept ? kept.key : defaultTab(loaded);
      if (tab.value === 'mynote') await note.load(entry);
      if (current() && loaded.isLocal) poller.begin();
    } catch (error) {
      if (!current()) return;
      console.error('Failed to load meeting detail', error);
      loadError.value = 'Could not load this meeting.';
    } finally {
      if (current()) {
        loading.value = false;
        if (tab.value !== 'mynote') note.endSuppression();
      }
    }
  }

  /** A click on a tab; disabled tabs do nothing. */
  function showTab(key: TabKey) {
    const target = tabs.value.find((t) => t.key === key);
    if (target && !target.disabled) tab.value = key;
  }

  watch(tab, (key) => {
    if (key === 'transcript') void transcript.load();
    else if (key === 'mynote') void note.load(item());
    else if (key === 'prep') void prep.load();
  });

  /** Renames the shown meeting; answers the new title, or null when nothing was renamed. */
  async function rename(typed: string): Promise<string | null> {
    const title = typed.trim();
    if (!detail.value || !backend.value || title === '' || title === detail.value.title) return null;
    const current = loads.mark();
    await backend.value.renameMeeting(detail.value.id, title);
    if (!current() || !detail.value) return null;
    detail.value.title = title;
    return title;
  }

  /** After a clip was deleted: the detail again, keeping the tab and the rest of the view. */
  async function refreshAfterDelete() {
    const entry = item();
    if (!entry || !backend.value) return;
    const current = loads.mark();
    const fresh = await backend.value.getMeetingDetail(entry);
    if (!current()) return;
    detail.value = fresh;
    const clips = clipsOf(fresh);
    if (!clips.some((c) => c.transcript_id === selectedClip.value)) selectedClip.value = clips[0]?.transcript_id ?? null;
    transcript.forget();
    if (tab.value === 'transcript') void transcript.load();
  }

  return {
    loading,
    loadError,
    detail,
    backend,
    tab,
    tabs,
    cloudTranscript: transcript.chunks,
    transcriptLoading: transcript.loading,
    selectedClip,
    prepContent: prep.content,
    prepLoading: prep.loading,
    prepError: prep.error,
    poller,
    load,
    showTab,
    rename,
    refreshAfterDelete,
  };
}
