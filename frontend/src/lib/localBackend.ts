// The vault on this computer ("local"): its recordings, their note and transcript files, and
// finished recordings stored and transcribed by the back end.
import { local } from '@/lib/backendBridge';
import type { MeetingPrep } from '@/lib/autoJoin';
import { defaultRecordingTitle } from '@/lib/meetingDates';
import {
  isLocalItem,
  type FinalizeResult,
  type FinishedRecordingMeta,
  type LocalMeetingItem,
  type MeetingDetail,
  type MeetingListItem,
  type RecordingBackend,
} from '@/lib/meetingTypes';
import type { LocalRecordingSummary } from '@/types/records';

export const localSearchLimit = 50;

export function toLocalMeetingItem(recording: LocalRecordingSummary): LocalMeetingItem {
  return {
    kind: 'local',
    id: recording.id,
    title: recording.title,
    timestamp: recording.createdAt,
    durationSeconds: recording.durationSeconds,
    status: recording.status,
    files: { hasAudio: recording.hasAudio, hasNote: recording.hasNote, hasTranscript: recording.hasTranscript },
  };
}

async function readOrNull(id: string, kind: 'note' | 'transcript'): Promise<string | null> {
  try {
    return await local.readRecordingFile(id, kind);
  } catch {
    return null;
  }
}

export class LocalBackend implements RecordingBackend {
  readonly id = 'local' as const;
  readonly usesMeetingPicker = false;
  readonly supportsSearch = true;

  /** Stores and transcribes the recording; resolves once the transcription is done. */
  async finalizeRecording(audio: Blob, meta: FinishedRecordingMeta): Promise<FinalizeResult> {
    const start = meta.startAt ?? meta.endAt;
    const reply = await local.finalizeRecording(audio, defaultRecordingTitle(start), start, meta.durationSeconds, meta.localAppendId, meta.forceNew);
    return { ...reply, backend: 'local' };
  }

  async listMeetings(): Promise<MeetingListItem[]> {
    return (await local.listRecordings()).map(toLocalMeetingItem);
  }

  async searchMeetings(query: string): Promise<MeetingListItem[]> {
    const needle = query.trim().toLowerCase();
    if (needle === '') return [];
    const all = await this.listMeetings();
    return all.filter((entry) => entry.title.toLowerCase().includes(needle)).slice(0, localSearchLimit);
  }

  async getMeetingDetail(entry: MeetingListItem): Promise<MeetingDetail> {
    const files = isLocalItem(entry) ? entry.files : { hasAudio: false, hasNote: false, hasTranscript: false };
    const [note, transcript] = await Promise.all([
      files.hasNote ? readOrNull(entry.id, 'note') : Promise.resolve(null),
      files.hasTranscript ? readOrNull(entry.id, 'transcript') : Promise.resolve(null),
    ]);
    const detail: MeetingDetail = {
      id: entry.id,
      title: entry.title,
      startAt: isLocalItem(entry) ? entry.timestamp : undefined,
      durationSeconds: isLocalItem(entry) ? entry.durationSeconds : undefined,
      participants: [],
      actionItems: [],
      isLocal: true,
      hasTranscript: files.hasTranscript,
      autoJoinScheduled: false,
      audioClips: [],
    };
    if (typeof note === 'string') detail.note = note;
    if (typeof transcript === 'string') detail.transcript = transcript;
    return detail;
  }

  async getMeetingTranscript(entry: MeetingListItem): Promise<string | null> {
    if (!isLocalItem(entry) || !entry.files.hasTranscript) return null;
    return readOrNull(entry.id, 'transcript');
  }

  async getMeetingPrep(): Promise<MeetingPrep | null> {
    return null;
  }

  renameMeeting(id: string, title: string): Promise<void> {
    return local.renameRecording(id, title);
  }

  async getMeetingAudio(entry: MeetingListItem): Promise<ArrayBuffer | null> {
    if (!isLocalItem(entry) || !entry.files.hasAudio) return null;
    return local.readRecordingAudio(entry.id);
  }

  async deleteMeetingClip(): Promise<void> {
    throw 'Deleting individual recordings is not supported for local meetings';
  }
}
