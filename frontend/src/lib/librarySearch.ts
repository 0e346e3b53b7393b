// The library's search palette: opened by its button or Ctrl+K (Cmd+K on a Mac) when the backend
// can search; a chosen result is selected, "home" closes the detail.
import { ref, type ShallowRef } from 'vue';
import type { LibrarySelection } from '@/lib/librarySelection';
import { resolveBackend, type MeetingListItem, type RecordingBackend } from '@/lib/useBackend';

const isMac = () => typeof navigator !== 'undefined' && /mac/i.test(navigator.platform ?? '');

export function useLibrarySearch(backend: ShallowRef<RecordingBackend | null>, selection: LibrarySelection) {
  const searchOpen = ref(false);

  async function searchMeetings(query: string): Promise<MeetingListItem[]> {
    const resolved = backend.value ?? (backend.value = await resolveBackend());
    return resolved.supportsSearch ? resolved.searchMeetings(query) : [];
  }

  function openSearch() {
    if (backend.value?.supportsSearch) searchOpen.value = true;
  }

  function onPaletteSelect(item: MeetingListItem) {
    searchOpen.value = false;
    void selection.selectMeeting(item);
  }

  function onGoToNotes() {
    searchOpen.value = false;
    void selection.closeDetail();
  }

  function onKey(event: KeyboardEvent) {
    const modifier = isMac() ? event.metaKey : event.ctrlKey;
    if (!modifier || event.key.toLowerCase() !== 'k' || !backend.value) return;
    if (!backend.value.supportsSearch) return;
    event.preventDefault();
    searchOpen.value = true;
  }

  return { searchOpen, searchMeetings, openSearch, onPaletteSelect, onGoToNotes, onKey };
}
