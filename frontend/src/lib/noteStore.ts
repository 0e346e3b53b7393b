// The user's own note on a meeting ("My Notes"): a local recording keeps it in two files of its
// recording folder, a cloud meeting on the service as the meeting's individual note.
import { api, local } from '@/lib/backendBridge';
import type { MeetingListItem } from '@/lib/useBackend';

export interface PersonalNote {
  content: string;
  title: string;
}

export type NoteStoreMode = 'local' | 'remote';

const isLocal = (item: MeetingListItem) => 'files' in item && typeof item.files === 'object' && item.files !== null;

const notePath = (id: string) => `/meeting-notes/${encodeURIComponent(id)}/individual-note`;

const textOr = (value: unknown) => (typeof value === 'string' ? value : '');

export function createNoteStore() {
  return {
    modeFor: (item: MeetingListItem): NoteStoreMode => (isLocal(item) ? 'local' : 'remote'),

    canEdit: (_item: MeetingListItem) => true,

    async load(item: MeetingListItem): Promise<PersonalNote> {
      if (isLocal(item)) {
        const [content, title] = await Promise.all([local.readRecordingNote(item.id), local.readRecordingNoteTitle(item.id)]);
        return { content: textOr(content), title: textOr(title) };
      }
      const response = await api.request<{ content?: unknown; title?: unknown }>('GET', notePath(item.id));
      if (response.status === 404) return { content: '', title: '' };
      if (response.status !== 200) throw `Remote notes unavailable (${response.status})`;
      return { content: textOr(response.data?.content), title: textOr(response.data?.title) };
    },

    async save(item: MeetingListItem, note: PersonalNote): Promise<void> {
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

export type NoteStore = ReturnType<typeof createNoteStore>;
