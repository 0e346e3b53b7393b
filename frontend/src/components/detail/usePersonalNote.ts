// The "My Notes" tab's state: loading the note of the shown item, autosave 700 ms after the last
// change, and the flushes before the detail changes. Saves go to the item whose note was loaded,
// so a change typed just before the selection moves still reaches the meeting it belongs to.
//
// A save that fails loses nothing: the store keeps the note for the page, not for this pane; the
// next change's autosave sends the kept notes of other meetings again too, and a meeting whose note is
// kept shows that text when it comes back and saves it again at once.
//
// A note that could not be loaded is never saved: the tab shows a notice instead of an editor,
// neither autosave nor `save` writes anything, and the next showing of the tab loads it again.
// (An empty editor there would let the next flush replace the stored note with nothing.)
import { nextTick, ref, shallowRef, watch } from 'vue';
import type { NoteStore } from '@/lib/noteStore';
import type { MeetingListItem } from '@/lib/useBackend';

/** The pause after the last change before the note is saved. */
export const autosaveDelayMs = 700;

export interface PersonalNoteOptions {
  store: NoteStore;
  /** The item the detail shows now. */
  shownItem: () => MeetingListItem | null;
  /** A save of the shown item went through; `hasContent`: the saved body has non-blank text. */
  onSaved?: (hasContent: boolean) => void;
}

export function usePersonalNote({ store, shownItem, onSaved }: PersonalNoteOptions) {
  const content = ref('');
  const title = ref('');
  const titleEditing = ref(false);
  const loaded = ref(false);
  const loading = ref(false);
  const loadFailed = ref(false);
  const noteItem = shallowRef<MeetingListItem | null>(null);
  const dirty = ref(false);
  let suppressed = true;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let loadNumber = 0;
  let saveNumber = 0;

  const clearTimer = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
  };

  function onChange() {
    const item = noteItem.value ?? shownItem();
    if (suppressed || loading.value || !loaded.value || !item || !store.canEdit(item)) return;
    dirty.value = true;
    clearTimer();
    timer = setTimeout(() => {
      timer = null;
      // With the autosave, not at every key: a service that is down gets one try per pause.
      store.retryUnsaved(item.id);
      void save();
    }, autosaveDelayMs);
  }
  watch([content, title], onChange, { flush: 'sync' });

  /** Back to the state of a fresh detail, with autosave suppressed until a load ends. */
  function reset() {
    loadNumber++;
    saveNumber++;
    clearTimer();
    suppressed = true;
    content.value = '';
    title.value = '';
    titleEditing.value = false;
    loaded.value = false;
    loading.value = false;
    loadFailed.value = false;
    noteItem.value = null;
    dirty.value = false;
  }

  function endSuppression() {
    suppressed = false;
  }

  /** Loads the note of `item` once per detail load; a failed load is tried again on the next call. */
  async function load(item: MeetingListItem | null) {
    if (!item || loaded.value || loading.value) return;
    const number = ++loadNumber;
    noteItem.value = item;
    loading.value = true;
    loadFailed.value = false;
    suppressed = true;
    const stale = () => number !== loadNumber || shownItem()?.id !== item.id;
    // What was typed here before and never reached the store's end is newer than the stored note.
    const kept = store.unsaved(item);
    try {
      const note = kept ?? (await store.load(item));
      if (stale()) return;
      content.value = note.content;
      title.value = note.title;
      loaded.value = true;
      dirty.value = kept !== undefined;
    } catch (error) {
      if (stale()) return;
      console.error('Failed to load individual note', error);
      content.value = '';
      title.value = '';
      loadFailed.value = true;
      dirty.value = false;
    } finally {
      if (number === loadNumber) {
        titleEditing.value = false;
        await nextTick();
        if (number === loadNumber) {
          loading.value = false;
          suppressed = false;
          if (dirty.value) void save();
        }
      }
    }
  }

  /** Saves the loaded note now (changed or not); resolves when the save has ended. */
  async function save() {
    const target = noteItem.value ?? shownItem();
    if (!target || loading.value || !loaded.value || !store.canEdit(target)) return;
    const number = ++saveNumber;
    const note = { content: content.value, title: title.value };
    clearTimer();
    try {
      await store.save(target, note);
      if (number !== saveNumber) return;
      dirty.value = false;
      if (shownItem()?.id === target.id) onSaved?.(note.content.trim() !== '');
    } catch (error) {
      if (number === saveNumber && shownItem()?.id === target.id) console.error('Failed to save individual note', error);
    }
  }

  // The pane changes the note through these; its refs are read-only there.
  function setContent(markdown: string) {
    content.value = markdown;
  }

  function setTitle(text: string) {
    title.value = text;
  }

  /** Opens or closes the title field; closing it saves the note. */
  function editTitle(editing: boolean) {
    if (editing === titleEditing.value) return;
    titleEditing.value = editing;
    if (!editing) void save();
  }

  /** Before the detail loads again: a dirty note is saved and waited for. */
  async function flush() {
    if (dirty.value) await save();
  }

  /** The view goes away: the timer stops and a dirty note is saved without waiting. */
  function dispose() {
    clearTimer();
    if (dirty.value) void save();
  }

  return {
    content,
    title,
    titleEditing,
    loaded,
    loading,
    loadFailed,
    dirty,
    reset,
    endSuppression,
    load,
    save,
    setContent,
    setTitle,
    editTitle,
    flush,
    dispose,
  };
}

export type PersonalNote = ReturnType<typeof usePersonalNote>;
