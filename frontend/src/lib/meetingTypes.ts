// What the views know of meetings and recordings, whichever backend holds them: the list
// entries (told apart by `kind`), the detail of one, and the backend's operations.
import type { MeetingPrep, TranscriptChunk } from '@/lib/autoJoin';
import type { LocalTranscriptionResult, RecordingStatus } from '@/types/records';

export type BackendId = 'morva' | 'local';

export interface CloudMeetingItem {
  kind: 'cloud';
  id: string;
  title: string;
  timestamp?: string;
  endTimestamp?: string;
  autoJoinScheduled: boolean;
  canceled: boolean;
  morvaStatus?: string;
  snippet?: string;
  matchedText?: string;
  prepId?: number;
}

export interface LocalMeetingItem {
  kind: 'local';
  id: string;
  title: string;
  timestamp: string;
  /** Absent for the placeholder of a recording still running. */
  durationSeconds?: number;
  status: RecordingStatus;
  files: { hasAudio: boolean; hasNote: boolean; hasTranscript: boolean };
}

/** One entry of a meeting list. */
export type MeetingListItem = CloudMeetingItem | LocalMeetingItem;

export const isLocalItem = (entry: MeetingListItem): entry is LocalMeetingItem => entry.kind === 'local';

export interface ActionItem {
  name?: string;
  item: string;
}

export interface MeetingParticipant {
  id: unknown;
  name: unknown;
  email: unknown;
  role: unknown;
  self: unknown;
  avatarUrl: unknown;
}

export interface MeetingDetail {
  id: string;
  title: string;
  startAt?: unknown;
  endAt?: unknown;
  durationSeconds?: number;
  visibility?: unknown;
  external?: unknown;
  shareMeetingNotesToPublic?: unknown;
  shortCode?: unknown;
  publicShareExpiresAt?: unknown;
  participants: MeetingParticipant[];
  digest?: unknown;
  summary?: string;
  actionItems: ActionItem[];
  score?: number;
  rationale?: unknown;
  recommendation?: unknown;
  coaching?: unknown;
  meetingType?: unknown;
  hasTranscript: boolean;
  hasIndividualNote?: boolean;
  isLocal: boolean;
  autoJoinScheduled: boolean;
  prepId?: number;
  canceled?: boolean;
  morvaStatus?: string;
  audioClips: unknown[];
  note?: string;
  transcript?: string;
}

/** What the recorder hands over with a finished recording. */
export interface FinishedRecordingMeta {
  startAt?: string;
  endAt: string;
  /** Whole seconds. */
  durationSeconds: number;
  /** Cloud: the meeting the recording belongs to. */
  meetingId?: number;
  /** Local: the recording to append to. */
  localAppendId?: string;
  /** Local: never append to an earlier recording. */
  forceNew?: boolean;
}

export type FinalizeResult = { backend: 'morva'; meetingId: unknown } | ({ backend: 'local' } & Omit<LocalTranscriptionResult, 'backend'>);

export interface RecordingBackend {
  readonly id: BackendId;
  readonly usesMeetingPicker: boolean;
  readonly supportsSearch: boolean;
  finalizeRecording(audio: Blob, meta: FinishedRecordingMeta): Promise<FinalizeResult>;
  listMeetings(): Promise<MeetingListItem[]>;
  searchMeetings(query: string): Promise<MeetingListItem[]>;
  getMeetingDetail(entry: MeetingListItem): Promise<MeetingDetail>;
  getMeetingTranscript(entry: MeetingListItem): Promise<TranscriptChunk[] | string | null>;
  getMeetingPrep(prepId: number | string): Promise<MeetingPrep | null>;
  renameMeeting(id: string, title: string): Promise<void>;
  getMeetingAudio(entry: MeetingListItem, transcriptId?: string | null): Promise<ArrayBuffer | null>;
  deleteMeetingClip(entry: MeetingListItem, transcriptId: string): Promise<void>;
}
