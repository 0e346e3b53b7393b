// The search palette's query, results and active row. A query waits until typing pauses, each
// search is limited in time, and an answer that arrives after a newer request began is dropped.
import { computed, ref } from 'vue';
import type { MeetingListItem } from '@/lib/useBackend';
import { queryShowsHome } from '@/lib/searchHighlight';

export const minimumQueryLength = 2;
export const searchDebounceMs = 180;
export const searchTimeLimitMs = 15000;

export const searchTimedOutText = 'Search timed out. Try again.';
export const searchFailedText = 'Search failed.';

const timedOut = Symbol('timed out');

export type SearchFunction = (query: string) => Promise<MeetingListItem[]>;

export function useSearchPalette(searchMeetings: () => SearchFunction) {
  const query = ref('');
  const results = ref<MeetingListItem[]>([]);
  const searching = ref(false);
  const errorText = ref<string | null>(null);
  const activeIndex = ref(0);
  let debounce: ReturnType<typeof setTimeout> | null = null;
  let requestNumber = 0;

  const showHome = computed(() => queryShowsHome(query.value));
  const rowCount = computed(() => results.value.length + (showHome.value ? 1 : 0));
  const trimmedLongEnough = computed(() => query.value.trim().length >= minimumQueryLength);

  function stopDebounce() {
    if (debounce !== null) clearTimeout(debounce);
    debounce = null;
  }

  async function search(q: string) {
    const mine = ++requestNumber;
    searching.value = true;
    errorText.value = null;
    let limit: ReturnType<typeof setTimeout> | undefined;
    const deadline = new Promise<typeof timedOut>((resolve) => (limit = setTimeout(() => resolve(timedOut), searchTimeLimitMs)));
    try {
      const answer = await Promise.race([searchMeetings()(q), deadline]);
      if (answer === timedOut) throw timedOut;
      if (mine !== requestNumber) return;
      results.value = answer;
      activeIndex.value = 0;
    } catch (error) {
      if (mine !== requestNumber) return;
      console.error('Failed to search meetings', error === timedOut ? 'time-out' : error);
      errorText.value = error === timedOut ? searchTimedOutText : searchFailedText;
      results.value = [];
    } finally {
      clearTimeout(limit);
      if (mine === requestNumber) searching.value = false;
    }
  }

  function setQuery(text: string) {
    query.value = text;
    stopDebounce();
    const q = text.trim();
    requestNumber += 1;
    errorText.value = null;
    results.value = [];
    activeIndex.value = 0;
    if (q.length < minimumQueryLength) {
      searching.value = false;
      return;
    }
    searching.value = true;
    debounce = setTimeout(() => {
      debounce = null;
      void search(q);
    }, searchDebounceMs);
  }

  function move(step: 1 | -1) {
    const n = rowCount.value;
    if (n === 0) return;
    activeIndex.value = (activeIndex.value + step + n) % n;
  }

  /** The chosen row: "home", a result, or null when the index holds none. */
  function chosen(): 'home' | MeetingListItem | null {
    if (showHome.value && activeIndex.value === 0) return 'home';
    const index = activeIndex.value - (showHome.value ? 1 : 0);
    return results.value[index] ?? null;
  }

  const statusText = computed(() => {
    if (searching.value && trimmedLongEnough.value) return 'Searching…';
    if (errorText.value) return errorText.value;
    if (trimmedLongEnough.value && results.value.length === 0) return 'No results.';
    return null;
  });

  return { query, results, searching, errorText, activeIndex, showHome, statusText, setQuery, move, chosen, stopDebounce };
}
