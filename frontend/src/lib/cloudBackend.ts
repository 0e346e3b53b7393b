// The web service's meetings ("morva"): the list of the weeks around today, search, the notes and
// transcript of one, and uploads that keep a local copy until they went through.
import { api, pending } from '@/lib/backendBridge';
import { createApiClient, parseAutoJoinFlag, type MeetingPrep, type ServiceMeeting, type TranscriptChunk } from '@/lib/autoJoin';
import { meetingWindowDates } from '@/lib/meetingDates';
import { isCanceledStatus } from '@/lib/meetingStatus';
import type {
  ActionItem,
  CloudMeetingItem,
  FinalizeResult,
  FinishedRecordingMeta,
  MeetingDetail,
  MeetingListItem,
  MeetingParticipant,
  RecordingBackend,
} from '@/lib/meetingTypes';

type Json = Record<string, unknown>;

const isObject = (value: unknown): value is Json => typeof value === 'object' && value !== null && !Array.isArray(value);

const untitled = 'Untitled meeting';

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
    kind: 'cloud',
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

// A local entry (a list that changed backend under the caller) lends its id, title and start only.
function cloudDetail(note: Json, entry: MeetingListItem): MeetingDetail {
  const listed: Partial<CloudMeetingItem> = entry.kind === 'cloud' ? entry : {};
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
    autoJoinScheduled: listed.autoJoinScheduled ?? false,
    canceled: note.status !== undefined && note.status !== null ? isCanceledStatus(note.status) : listed.canceled,
    audioClips: Array.isArray(note.audio_clips) ? note.audio_clips : [],
  };
  if (typeof summary.summary === 'string') detail.summary = summary.summary;
  if (typeof summary.score === 'number') detail.score = summary.score;
  if (listed.prepId !== undefined) detail.prepId = listed.prepId;
  const status = typeof note.status === 'string' ? note.status : listed.morvaStatus;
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
    return cloudDetail(isObject(note) ? note : {}, entry);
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
