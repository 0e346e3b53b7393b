// The entry the library's detail pane shows. Only the newest selection (or close) writes it, and
// only after the pane saved its notes.
import { shallowRef } from 'vue';
import type { MeetingListItem } from '@/lib/useBackend';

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

export function useLibrarySelection(detail: () => { saveNotesNow?: () => Promise<void> | void } | null) {
  const selectedMeeting = shallowRef<MeetingListItem | null>(null);
  let selectionNumber = 0;

  async function saveNotes() {
    try {
      await detail()?.saveNotesNow?.();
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

  /** A new list: the shown entry becomes its fresh copy, unless that holds the same values. */
  function follow(result: MeetingListItem[]) {
    const shown = selectedMeeting.value;
    if (!shown) return;
    const fresh = result.find((m) => m.id === shown.id);
    if (fresh) selectedMeeting.value = unlessUnchanged(keepPrepId(fresh, shown), shown);
  }

  function retitle(update: { id: string; title: string }) {
    if (selectedMeeting.value?.id === update.id) selectedMeeting.value = { ...selectedMeeting.value, title: update.title };
  }

  return { selectedMeeting, selectMeeting, closeDetail, setSelectionDirectly, follow, retitle };
}

export type LibrarySelection = ReturnType<typeof useLibrarySelection>;
