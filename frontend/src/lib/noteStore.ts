// Where the user's own note on a meeting lives: beside a local recording (its user note and note
// title files) or on the service as the meeting's individual note. The detail pane loads and
// saves through this one object and never needs to know which.
//
// A note whose save has not been confirmed is kept (for the whole page, so also after the pane
// showed another meeting or closed) until a save of it goes through: a failed save loses
// nothing, and the kept text is what the pane shows when that meeting comes back.
import { api, local } from '@/lib/backendBridge';
import { isLocalItem, type MeetingListItem } from '@/lib/useBackend';

export interface PersonalNote {
  /** Markdown. */
  content: string;
  title: string;
}

export type NoteMode = 'local' | 'remote';

export interface NoteStore {
  modeFor(item: MeetingListItem): NoteMode;
  canEdit(item: MeetingListItem): boolean;
  /** The empty note when there is none; fails with a message. */
  load(item: MeetingListItem): Promise<PersonalNote>;
  /** Saves; until a save of this note is confirmed the note stays kept. */
  save(item: MeetingListItem, note: PersonalNote): Promise<void>;
  /** The kept note of `item` whose save has not gone through, if any. */
  unsaved(item: MeetingListItem): PersonalNote | undefined;
  /**
   * Sends each kept note again that has no save under way, but the one of `exceptId` (the pane
   * saves that one itself). Nothing is awaited: the requests are with the back end when this
   * returns, so it also serves a page that is going away.
   */
  retryUnsaved(exceptId?: string): void;
  /**
   * Hands every kept note to the back end, those with a save under way too: the page is going
   * away, and a save under way may still be refused after it has gone, with nobody left to try
   * again. Sending the same note twice only writes it twice. A save begun since `alreadySent`
   * was taken (the pane's own flush at that moment) is not sent again.
   */
  handOverAll(alreadySent: ReadonlySet<KeptNote>): void;
  /** The kept notes whose save is under way now. */
  underWay(): Set<KeptNote>;
}

/** A kept note and whether a save of it is under way. */
export interface KeptNote {
  item: MeetingListItem;
  note: PersonalNote;
  saving: boolean;
}

/** The kept notes of this page, by item id. */
const pageKeptNotes = new Map<string, KeptNote>();

const notePath = (id: string) => `/meeting-notes/${encodeURIComponent(id)}/individual-note`;

const text = (value: unknown) => (typeof value === 'string' ? value : '');

/** Where notes are read and written, without the keeping of unsaved ones. */
export type NotePlace = Pick<NoteStore, 'modeFor' | 'canEdit' | 'load' | 'save'>;

const notePlace: NotePlace = {
  modeFor: (item) => (isLocalItem(item) ? 'local' : 'remote'),
  canEdit: () => true,

  async load(item) {
    if (isLocalItem(item)) {
      const [content, title] = await Promise.all([local.readRecordingNote(item.id), local.readRecordingNoteTitle(item.id)]);
      return { content: text(content), title: text(title) };
    }
    const response = await api.request<{ content?: unknown; title?: unknown }>('GET', notePath(item.id));
    if (response.status === 404) return { content: '', title: '' };
    if (response.status !== 200) throw `Remote notes unavailable (${response.status})`;
    return { content: text(response.data?.content), title: text(response.data?.title) };
  },

  async save(item, note) {
    if (isLocalItem(item)) {
      await Promise.all([local.writeRecordingNote(item.id, note.content), local.writeRecordingNoteTitle(item.id, note.title)]);
      return;
    }
    const body = { content: note.content, title: note.title };
    const response = await api.request('PUT', notePath(item.id), body);
    if (response.status < 200 || response.status > 299) throw `Remote note save failed (${response.status})`;
  },
};

/** `place` with every note kept in `kept` until a save of it is confirmed. */
export function keepingUnsaved(place: NotePlace, kept: Map<string, KeptNote>): NoteStore {
  async function save(item: MeetingListItem, note: PersonalNote): Promise<void> {
    const entry: KeptNote = { item, note, saving: true };
    kept.set(item.id, entry);
    try {
      await place.save(item, note);
      // Only this very note is done with; a newer one handed in meanwhile stays.
      if (kept.get(item.id) === entry) kept.delete(item.id);
    } finally {
      entry.saving = false;
    }
  }

  return {
    modeFor: place.modeFor,
    canEdit: place.canEdit,
    load: place.load,
    save,

    unsaved: (item) => kept.get(item.id)?.note,

    retryUnsaved(exceptId) {
      for (const [id, entry] of [...kept]) {
        if (id === exceptId || entry.saving) continue;
        save(entry.item, entry.note).catch((error) => console.error('Failed to save individual note', error));
      }
    },

    handOverAll(alreadySent) {
      for (const entry of [...kept.values()]) {
        if (entry.saving && !alreadySent.has(entry)) continue;
        save(entry.item, entry.note).catch((error) => console.error('Failed to save individual note', error));
      }
    },

    underWay: () => new Set([...kept.values()].filter((entry) => entry.saving)),
  };
}

/** The page's note store: one set of kept notes for every detail pane the page shows. */
export function createNoteStore(kept: Map<string, KeptNote> = pageKeptNotes): NoteStore {
  return keepingUnsaved(notePlace, kept);
}

const pageHideFlushes = new Set<() => void>();
let pageHideHeard = false;

/**
 * When the page goes away (`pagehide`), `flush` runs (a shown pane sends its unsaved typing),
 * and then every note kept on this page is handed to the back end, whether a pane shows its
 * meeting or none is open. Nothing is awaited: the back end finishes the requests. Answers the
 * function that takes `flush` back.
 */
export function onPageHide(flush: () => void): () => void {
  if (!pageHideHeard && typeof window !== 'undefined') {
    pageHideHeard = true;
    const store = createNoteStore();
    window.addEventListener('pagehide', () => {
      const underWay = store.underWay();
      for (const each of [...pageHideFlushes]) each();
      store.handOverAll(underWay);
    });
  }
  pageHideFlushes.add(flush);
  return () => void pageHideFlushes.delete(flush);
}
