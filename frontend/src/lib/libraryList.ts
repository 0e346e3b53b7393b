// The library's meeting list: the entries of the active backend, the cloud meetings pinned while
// a recording of theirs runs, and what the list shows of both. Only the newest load writes the list.
import { computed, ref, shallowRef, type Ref } from 'vue';
import { displayedMeetings } from '@/lib/libraryRecording';
import { broadcastMeetingNotificationsSync } from '@/lib/useMeetingNotifications';
import { resolveBackend, type CloudMeetingItem, type MeetingListItem, type RecordingBackend } from '@/lib/useBackend';

export const loadFailedText = 'Could not load meetings.';

export interface MeetingListOptions {
  /** The key of the running recording, whose entry the list shows even when unlisted. */
  recordingId: Ref<string | null>;
  /** Runs after a load wrote the list, inside the load (`loading` stays true until it ends). */
  loaded(result: MeetingListItem[], selectFirst: boolean): Promise<void>;
}

export function useMeetingList(options: MeetingListOptions) {
  const meetings = shallowRef<MeetingListItem[]>([]);
  const loading = ref(true);
  const loadError = ref<string | null>(null);
  const backend = shallowRef<RecordingBackend | null>(null);
  const pinnedMeetings = shallowRef(new Map<string, MeetingListItem>());
  let loadNumber = 0;

  const displayed = computed(() => displayedMeetings(meetings.value, pinnedMeetings.value, options.recordingId.value));

  async function refresh(selectFirst = false): Promise<void> {
    const mine = ++loadNumber;
    loading.value = true;
    loadError.value = null;
    try {
      const resolved = await resolveBackend();
      backend.value = resolved;
      const result = await resolved.listMeetings();
      if (mine !== loadNumber) return;
      meetings.value = result;
      if (pinnedMeetings.value.size > 0) {
        const ids = new Set(result.map((m) => m.id));
        if ([...pinnedMeetings.value.keys()].some((id) => ids.has(id))) {
          pinnedMeetings.value = new Map([...pinnedMeetings.value].filter(([id]) => !ids.has(id)));
        }
      }
      broadcastMeetingNotificationsSync().catch((error) => console.warn('Failed to sync tray after meeting list refresh', error));
      await options.loaded(result, selectFirst);
    } catch (error) {
      if (mine !== loadNumber) return;
      console.error('Failed to list meetings', error);
      loadError.value = loadFailedText;
    } finally {
      if (mine === loadNumber) loading.value = false;
    }
  }

  const known = (id: string) => meetings.value.some((m) => m.id === id) || pinnedMeetings.value.has(id);

  /** Keeps a cloud meeting that is being recorded in the list although the list's window lacks it. */
  async function pin(id: string): Promise<void> {
    if (!/^[0-9]+$/.test(id) || known(id)) return;
    try {
      const resolved = await resolveBackend();
      if (resolved.id !== 'morva') return;
      const probe: CloudMeetingItem = {
        kind: 'cloud',
        id,
        title: '',
        timestamp: new Date().toISOString(),
        autoJoinScheduled: false,
        canceled: false,
      };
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
      if (known(id)) return;
      pinnedMeetings.value = new Map([...pinnedMeetings.value, [id, entry]]);
    } catch (error) {
      console.error('Failed to pin recorded meeting', error);
    }
  }

  function clearPins() {
    pinnedMeetings.value = new Map();
  }

  function retitle(update: { id: string; title: string }) {
    meetings.value = meetings.value.map((m) => (m.id === update.id ? { ...m, title: update.title } : m));
  }

  const find = (id: string) => displayed.value.find((m) => m.id === id);

  return { meetings, loading, loadError, backend, pinnedMeetings, displayed, refresh, pin, clearPins, retitle, find };
}

export type MeetingList = ReturnType<typeof useMeetingList>;
