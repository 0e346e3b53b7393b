// The jobs of a shown local recording finished something: read it again, so the pane and the
// library's list show it without waiting for the next load.
import { watch, type Ref } from 'vue';
import { local } from '@/lib/backendBridge';
import type { MeetingDetail } from '@/lib/useBackend';
import type { LoadCounter } from './detailLoads';
import type { useLocalRecordingStatus } from './useLocalRecordingStatus';

export interface LocalRereadOptions {
  detail: Ref<MeetingDetail | null>;
  loads: LoadCounter;
  poller: ReturnType<typeof useLocalRecordingStatus>;
  /** The id of the shown local recording, or null. */
  localId: () => string | null;
  /** The notes job gave the recording a new title. */
  retitled?: (title: string) => void;
}

export function watchLocalRereads({ detail, loads, poller, localId, retitled }: LocalRereadOptions) {
  async function reread(kind: 'note' | 'transcript') {
    const id = localId();
    if (id === null) return;
    const current = loads.mark();
    try {
      const text = await local.readRecordingFile(id, kind);
      if (!current() || !detail.value) return;
      if (kind === 'note') detail.value.note = text ?? undefined;
      else {
        detail.value.transcript = text ?? undefined;
        detail.value.hasTranscript = typeof text === 'string' && text !== '';
      }
    } catch (error) {
      console.error('reload local artifact failed', error);
    }
  }

  // The notes job names the recording as it writes the note: the header and the library's
  // list take the new title as soon as the note is there, not at the next reload of the list.
  async function rereadTitle() {
    const id = localId();
    if (id === null) return;
    const current = loads.mark();
    try {
      const title = (await local.listRecordings()).find((r) => r.id === id)?.title;
      if (!current() || !detail.value || title === undefined || title === detail.value.title) return;
      detail.value.title = title;
      retitled?.(title);
    } catch (error) {
      console.error('reload local artifact failed', error);
    }
  }

  watch(poller.hasTranscript, (now, before) => now && !before && void reread('transcript'));
  watch(poller.hasNote, (now, before) => {
    if (!now || before) return;
    void reread('note');
    void rereadTitle();
  });
}
