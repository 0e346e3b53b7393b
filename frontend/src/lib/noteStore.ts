// Where the user's own note on a meeting lives: beside a local recording (its user note and note
// title files) or on the service as the meeting's individual note. The detail pane loads and
// saves through this one object and never needs to know which.
import { api, local } from '@/lib/backendBridge';
import type { MeetingListItem } from '@/lib/useBackend';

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
  save(item: MeetingListItem, note: PersonalNote): Promise<void>;
}

const isLocal = (item: MeetingListItem) => 'files' in item && typeof item.files === 'object' && item.files !== null;

const notePath = (id: string) => `/meeting-notes/${encodeURIComponent(id)}/individual-note`;

const text = (value: unknown) => (typeof value === 'string' ? value : '');

export function createNoteStore(): NoteStore {
  return {
    modeFor: (item) => (isLocal(item) ? 'local' : 'remote'),
    canEdit: () => true,

    async load(item) {
      if (isLocal(item)) {
        const [content, title] = await Promise.all([local.readRecordingNote(item.id), local.readRecordingNoteTitle(item.id)]);
        return { content: text(content), title: text(title) };
      }
      const response = await api.request<{ content?: unknown; title?: unknown }>('GET', notePath(item.id));
      if (response.status === 404) return { content: '', title: '' };
      if (response.status !== 200) throw `Remote notes unavailable (${response.status})`;
      return { content: text(response.data?.content), title: text(response.data?.title) };
    },

    async save(item, note) {
      if (isLocal(item)) {
        await Promise.all([local.writeRecordingNote(item.id, note.content), local.writeRecordingNoteTitle(item.id, note.title)]);
        return;
      }
      const body = { content: note.content, title: note.title };
      const response = await api.request('PUT', notePath(item.id), body);
      if (response.status < 200 || response.status > 299) throw `Remote note save failed (${response.status})`;
    },
  };
}
