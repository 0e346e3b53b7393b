// The loads of the detail pane, counted, and what is read lazily on top of one: the cloud
// transcript and the meeting prep, each when its tab is first shown.
import { ref, shallowRef, type Ref, type ShallowRef } from 'vue';
import type { TranscriptChunk } from '@/lib/autoJoin';
import type { MeetingDetail, MeetingListItem, RecordingBackend } from '@/lib/useBackend';

/** Whether the load an answer was asked under is still the one shown. */
export type StillCurrent = () => boolean;

/** Every load raises the count; an answer asked under an older load changes nothing. */
export function createLoadCounter() {
  let count = 0;
  const under =
    (number: number): StillCurrent =>
    () =>
      number === count;
  return {
    /** A new load: from now on the answers of earlier ones are stale. */
    begin: (): StillCurrent => under(++count),
    /** The load shown now, for an answer asked on top of it. */
    mark: (): StillCurrent => under(count),
  };
}

export type LoadCounter = ReturnType<typeof createLoadCounter>;

/** The shown load: its list entry, its detail and the back end that gave it. */
export interface ShownDetail {
  item: () => MeetingListItem | null;
  detail: Ref<MeetingDetail | null>;
  backend: ShallowRef<RecordingBackend | null>;
  loads: LoadCounter;
}

/** A cloud meeting's transcript, asked once a load; a failed read shows as none. */
export function useCloudTranscript({ item, detail, backend, loads }: ShownDetail) {
  const chunks = shallowRef<TranscriptChunk[] | null>(null);
  const loaded = ref(false);
  const loading = ref(false);

  async function load() {
    const entry = item();
    if (!detail.value || detail.value.isLocal || !backend.value || !entry || loaded.value || loading.value) return;
    const current = loads.mark();
    loading.value = true;
    try {
      const answer = await backend.value.getMeetingTranscript(entry);
      if (!current()) return;
      chunks.value = Array.isArray(answer) ? answer : null;
    } catch (error) {
      if (!current()) return;
      console.error('Failed to load transcript', error);
      chunks.value = null;
    } finally {
      if (current()) {
        loaded.value = true;
        loading.value = false;
      }
    }
  }

  /** The clips changed: the next load asks again (one under way still lands). */
  function forget() {
    chunks.value = null;
    loaded.value = false;
  }

  return {
    chunks,
    loading,
    load,
    forget,
    reset() {
      loading.value = false;
      forget();
    },
  };
}

/** The prep of a meeting that has one, asked until it is read once a load. */
export function useMeetingPrep({ detail, backend, loads }: ShownDetail) {
  const content = ref<string | null>(null);
  const loaded = ref(false);
  const loading = ref(false);
  const error = ref<string | null>(null);

  async function load() {
    const prepId = detail.value?.prepId;
    if (prepId === undefined || prepId === null || !backend.value || loaded.value || loading.value) return;
    const current = loads.mark();
    loading.value = true;
    error.value = null;
    try {
      const answer = await backend.value.getMeetingPrep(prepId);
      if (!current()) return;
      content.value = answer?.content ?? null;
      loaded.value = true;
    } catch (failure) {
      if (!current()) return;
      console.error('Failed to load meeting prep', failure);
      error.value = 'Could not load the meeting prep.';
    } finally {
      if (current()) loading.value = false;
    }
  }

  function reset() {
    content.value = null;
    loaded.value = false;
    loading.value = false;
    error.value = null;
  }

  return { content, loading, error, load, reset };
}
