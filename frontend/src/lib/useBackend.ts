// Where recordings and meetings live: in the web service (`CloudBackend`, id "morva") or in the
// vault on this computer (`LocalBackend`, id "local"). Views ask `resolveBackend` for the one the
// settings choose and keep it for one operation; the objects hold no state.
import { api, getBackend, local, pending } from '@/lib/backendBridge';
import { createApiClient, parseAutoJoinFlag, type MeetingPrep, type ServiceMeeting, type TranscriptChunk } from '@/lib/autoJoin';
import type { LocalRecordingSummary, LocalTranscriptionResult, RecordingStatus } from '@/types/records';

/** Page-to-page event after the user switched the backend; the library reloads on it. */
export const backendChangedEvent = 'backend://changed';

export const localSearchLimit = 50;

export type BackendId = 'morva' | 'local';

export interface CloudMeetingItem {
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
  id: string;
  title: string;
  timestamp: string;
  durationSeconds: number;
  status: RecordingStatus;
  files: { hasAudio: boolean; hasNote: boolean; hasTranscript: boolean };
}

/** One entry of a meeting list; a local one is told apart by its `files`. */
export type MeetingListItem = CloudMeetingItem | LocalMeetingItem;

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

type Json = Record<string, unknown>;

const isObject = (value: unknown): value is Json => typeof value === 'object' && value !== null && !Array.isArray(value);

const untitled = 'Untitled meeting';

// --- status helpers: every value is accepted; one that is not text never matches ---

function normalizedStatus(value: unknown): string | null {
  return typeof value === 'string' ? value.trim().toLowerCase() : null;
}

export function isCanceledStatus(value: unknown): boolean {
  const status = normalizedStatus(value);
  return status === 'cancelled' || status === 'canceled';
}

export function hasStatus(value: unknown, word: string): boolean {
  return normalizedStatus(value) === word;
}

export const isJoinedStatus = (value: unknown) => hasStatus(value, 'joined');

export const isDoneStatus = (value: unknown) => hasStatus(value, 'done');

/** Milliseconds since 1970, or null for nothing or an unreadable time. */
export function parseTime(value: unknown): number | null {
  if (typeof value !== 'string' && !(value instanceof Date)) return null;
  const ms = value instanceof Date ? value.getTime() : Date.parse(value);
  return Number.isNaN(ms) ? null : ms;
}

/** The summary as an object: JSON text is parsed, other text is the summary itself. */
export function parseSummary(value: unknown): Json {
  if (value === undefined || value === null || value === '') return {};
  let parsed: unknown = value;
  if (typeof value === 'string') {
    try {
      parsed = JSON.parse(value);
    } catch {
      return { summary: value };
    }
  }
  return isObject(parsed) ? parsed : {};
}

export function normalizeActionItems(value: unknown): ActionItem[] {
  if (!Array.isArray(value)) return [];
  const items: ActionItem[] = [];
  for (const entry of value) {
    let item: ActionItem | null = null;
    if (typeof entry === 'string') item = { item: entry };
    else if (isObject(entry)) {
      item = { item: typeof entry.item === 'string' ? entry.item : '' };
      if (typeof entry.name === 'string') item.name = entry.name;
    }
    if (item && item.item.trim() !== '') items.push(item);
  }
  return items;
}

function prepIdOf(value: unknown): number | undefined {
  if (value === undefined || value === null || value === '') return undefined;
  const number = Number(value);
  return Number.isFinite(number) ? number : undefined;
}

export function toCloudMeetingItem(meeting: ServiceMeeting): CloudMeetingItem {
  const item: CloudMeetingItem = {
    id: String(meeting.id),
    title: typeof meeting.title === 'string' && meeting.title !== '' ? meeting.title : untitled,
    timestamp: meeting.start_at as string | undefined,
    endTimestamp: meeting.end_at as string | undefined,
    autoJoinScheduled: parseAutoJoinFlag(meeting.auto_join_scheduled),
    canceled: isCanceledStatus(meeting.status),
  };
  if (typeof meeting.status === 'string') item.morvaStatus = meeting.status;
  if (typeof meeting.snippet === 'string' && meeting.snippet !== '') item.snippet = meeting.snippet;
  if (typeof meeting.matched_text === 'string' && meeting.matched_text !== '') item.matchedText = meeting.matched_text;
  const prepId = prepIdOf(meeting.prep_id);
  if (prepId !== undefined) item.prepId = prepId;
  return item;
}

export function toLocalMeetingItem(recording: LocalRecordingSummary): LocalMeetingItem {
  return {
    id: recording.id,
    title: recording.title,
    timestamp: recording.createdAt,
    durationSeconds: recording.durationSeconds,
    status: recording.status,
    files: { hasAudio: recording.hasAudio, hasNote: recording.hasNote, hasTranscript: recording.hasTranscript },
  };
}

const isLocalItem = (entry: MeetingListItem): entry is LocalMeetingItem => 'files' in entry && isObject(entry.files);

/** Local calendar dates seven days before and after `now`, as YYYY-MM-DD. */
export function meetingWindowDates(now: Date = new Date()): { startDate: string; endDate: string } {
  const day = (offset: number) => {
    const date = new Date(now.getFullYear(), now.getMonth(), now.getDate() + offset);
    const pad = (n: number) => String(n).padStart(2, '0');
    return `${String(date.getFullYear()).padStart(4, '0')}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;
  };
  return { startDate: day(-7), endDate: day(7) };
}

const weekdays = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];
const months = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

/** "Wed May 1 @ 10:05AM" in local time ("@ 2PM" on the hour); "Recording {text}" when unreadable. */
export function defaultRecordingTitle(start: string): string {
  const ms = parseTime(start);
  if (ms === null) return `Recording ${start}`;
  const date = new Date(ms);
  const hours = date.getHours();
  const minutes = date.getMinutes();
  const hour12 = hours % 12 === 0 ? 12 : hours % 12;
  const suffix = hours < 12 ? 'AM' : 'PM';
  const time = minutes === 0 ? `${hour12}${suffix}` : `${hour12}:${String(minutes).padStart(2, '0')}${suffix}`;
  return `${weekdays[date.getDay()]} ${months[date.getMonth()]} ${date.getDate()} @ ${time}`;
}

export type AssistantJoinState = 'joined' | 'will-join' | null;

/** The tag of a meeting the assistant is scheduled to join, or null when none applies (any more). */
export function assistantJoinState(
  meeting: { autoJoinScheduled?: unknown; status?: unknown; startAt?: unknown; endAt?: unknown },
  now: number | Date = Date.now(),
): AssistantJoinState {
  const at = typeof now === 'number' ? now : now.getTime();
  if (meeting.autoJoinScheduled !== true || isCanceledStatus(meeting.status) || isDoneStatus(meeting.status)) return null;
  const end = parseTime(meeting.endAt);
  if (end !== null && end <= at) return null;
  const start = parseTime(meeting.startAt);
  if (start !== null && start <= at && isJoinedStatus(meeting.status)) return 'joined';
  return 'will-join';
}

function participantsOf(value: unknown): MeetingParticipant[] {
  if (!Array.isArray(value)) return [];
  return value.filter(isObject).map((p) => ({
    id: p.id,
    name: p.name,
    email: p.email,
    role: p.role,
    self: p.self,
    avatarUrl: p.avatar_url ?? null,
  }));
}

function cloudDetail(note: Json, entry: CloudMeetingItem): MeetingDetail {
  const summary = parseSummary(note.summary);
  const individual = note.individual_note;
  const detail: MeetingDetail = {
    id: note.id !== undefined && note.id !== null ? String(note.id) : entry.id,
    title: (typeof note.title === 'string' && note.title) || entry.title || untitled,
    startAt: note.start_at ?? entry.timestamp,
    endAt: note.end_at,
    visibility: note.visibility,
    external: note.external,
    shareMeetingNotesToPublic: note.shareMeetingNotesToPublic,
    shortCode: note.short_code,
    publicShareExpiresAt: note.public_share_expires_at ?? null,
    participants: participantsOf(note.participants),
    digest: summary.digest,
    actionItems: normalizeActionItems(summary.actionItems),
    rationale: summary.rationale,
    recommendation: summary.recommendation,
    coaching: summary.coaching,
    meetingType: summary.meetingType,
    hasTranscript: Boolean(note.hasTranscript),
    hasIndividualNote: isObject(individual) && typeof individual.content === 'string' && individual.content !== '',
    isLocal: false,
    autoJoinScheduled: entry.autoJoinScheduled ?? false,
    canceled: note.status !== undefined && note.status !== null ? isCanceledStatus(note.status) : entry.canceled,
    audioClips: Array.isArray(note.audio_clips) ? note.audio_clips : [],
  };
  if (typeof summary.summary === 'string') detail.summary = summary.summary;
  if (typeof summary.score === 'number') detail.score = summary.score;
  if (entry.prepId !== undefined) detail.prepId = entry.prepId;
  const status = typeof note.status === 'string' ? note.status : entry.morvaStatus;
  if (status !== undefined) detail.morvaStatus = status;
  return detail;
}

export class CloudBackend implements RecordingBackend {
  readonly id = 'morva' as const;
  readonly usesMeetingPicker = true;
  readonly supportsSearch = true;
  private readonly client = createApiClient();

  /** Keeps a local copy until the upload went through, so a failed upload can be retried later. */
  async finalizeRecording(audio: Blob, meta: FinishedRecordingMeta): Promise<FinalizeResult> {
    const key = meta.startAt ?? meta.endAt;
    // Each command reads the Blob itself: one copy of the audio a command, released after it.
    try {
      await pending.bufferAudio(audio, {
        createdAt: key,
        startAt: meta.startAt,
        endAt: meta.endAt,
        durationSeconds: meta.durationSeconds,
        meetingId: meta.meetingId,
      });
    } catch (error) {
      console.error('Failed to buffer audio locally; uploading anyway', error);
    }
    const { meetingId } = await this.client.uploadAudio(audio, {
      startAt: meta.startAt,
      endAt: meta.endAt,
      meetingId: meta.meetingId,
    });
    try {
      await pending.discardAudio(key);
    } catch (error) {
      console.error('Failed to remove buffered audio after upload', error);
    }
    return { backend: 'morva', meetingId };
  }

  async listMeetings(): Promise<MeetingListItem[]> {
    const { startDate, endDate } = meetingWindowDates(new Date());
    return (await this.client.listMeetingsInWindow(startDate, endDate)).map(toCloudMeetingItem);
  }

  async searchMeetings(query: string): Promise<MeetingListItem[]> {
    return (await this.client.searchMeetings(query)).map(toCloudMeetingItem);
  }

  async getMeetingDetail(entry: MeetingListItem): Promise<MeetingDetail> {
    const note = await this.client.getMeetingNotes(entry.id);
    return cloudDetail(isObject(note) ? note : {}, entry as CloudMeetingItem);
  }

  getMeetingTranscript(entry: MeetingListItem): Promise<TranscriptChunk[] | null> {
    return this.client.getMeetingTranscript(entry.id);
  }

  getMeetingPrep(prepId: number | string): Promise<MeetingPrep | null> {
    return this.client.getMeetingPrep(prepId);
  }

  renameMeeting(id: string, title: string): Promise<void> {
    return this.client.updateMeetingNotesTitle(id, title);
  }

  /** null when the service has no audio for it (its 404). */
  async getMeetingAudio(entry: MeetingListItem, transcriptId?: string | null): Promise<ArrayBuffer | null> {
    const clip = transcriptId && transcriptId !== 'legacy' ? transcriptId : undefined;
    try {
      return await api.fetchMeetingAudio(entry.id, clip);
    } catch (error) {
      if (String(error).startsWith('404')) return null;
      throw error;
    }
  }

  deleteMeetingClip(entry: MeetingListItem, transcriptId: string): Promise<void> {
    return this.client.deleteMeetingRecordingClip(entry.id, transcriptId);
  }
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

  /** Stores and transcribes the recording; answers once the transcription is done. */
  async finalizeRecording(audio: Blob, meta: FinishedRecordingMeta): Promise<FinalizeResult> {
    const start = meta.startAt ?? meta.endAt;
    const reply = await local.finalizeRecording(
      audio,
      defaultRecordingTitle(start),
      start,
      meta.durationSeconds,
      meta.localAppendId,
      meta.forceNew,
    );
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

/** The backend the settings choose, new on every call; a failed read of the setting gives the cloud. */
export async function resolveBackend(): Promise<RecordingBackend> {
  try {
    return (await getBackend()) === 'local' ? new LocalBackend() : new CloudBackend();
  } catch (error) {
    console.error('Failed to read backend setting; defaulting to Morva', error);
    return new CloudBackend();
  }
}
