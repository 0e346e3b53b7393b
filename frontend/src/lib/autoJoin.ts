// The page's client of the web service. Every operation goes through the back end's generic
// request command, which adds the API base address and the sign-in token; any HTTP status comes
// back as a reply, so each operation checks it and turns the body into the shape the views use.
import { api, type AudioData } from '@/lib/backendBridge';
import type { ApiResponse } from '@/types/records';

export interface TranscriptChunk {
  chunk_index: number;
  start_ms: number;
  /** Trimmed, never empty. */
  content: string;
  /** "legacy" when the service gave none. */
  transcript_id: string;
}

export interface MeetingPrep {
  content: string | null;
  meetingId: string | null;
}

export interface ShareResult {
  shareUrl: string;
  shortCode?: unknown;
  publicShareExpiresAt: unknown;
}

/** A meeting record of the service; the fields beyond these are the service's own. */
export interface ServiceMeeting {
  id?: unknown;
  title?: unknown;
  start_at?: unknown;
  end_at?: unknown;
  status?: unknown;
  auto_join_scheduled?: unknown;
  prep_id?: unknown;
  snippet?: unknown;
  matched_text?: unknown;
  [field: string]: unknown;
}

export interface UploadOptions {
  startAt?: string | null;
  endAt?: string | null;
  meetingId?: number | string | null;
  title?: string | null;
}

type Json = Record<string, unknown>;

function isObject(value: unknown): value is Json {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function failure(response: ApiResponse, action: string): string {
  const error = isObject(response.data) ? response.data.error : undefined;
  return typeof error === 'string' && error !== '' ? error : `Failed to ${action} (${response.status})`;
}

function expectStatus(response: ApiResponse, status: number, action: string): void {
  if (response.status !== status) throw failure(response, action);
}

function expectSuccess(response: ApiResponse, action: string): void {
  if (response.status < 200 || response.status > 299) throw failure(response, action);
}

// The share operations fail with error objects, so their callers can tell the service's own
// message from the plain text of a command that never reached it.
function asServiceError(check: () => void): void {
  try {
    check();
  } catch (message) {
    throw new Error(String(message), { cause: message });
  }
}

const enc = (value: unknown) => encodeURIComponent(String(value));

function query(params: Record<string, string | number>): string {
  return new URLSearchParams(Object.entries(params).map(([k, v]) => [k, String(v)])).toString();
}

function meetingsOf(data: unknown): ServiceMeeting[] {
  const list = isObject(data) ? data.meetings : undefined;
  return Array.isArray(list) ? (list as ServiceMeeting[]) : [];
}

function startValue(meeting: ServiceMeeting): number {
  const ms = typeof meeting?.start_at === 'string' ? Date.parse(meeting.start_at) : NaN;
  return Number.isNaN(ms) ? 0 : ms;
}

// Array.prototype.sort is stable, so meetings with equal starts keep the service's order.
function byStart(meetings: ServiceMeeting[], latestFirst: boolean): ServiceMeeting[] {
  const sign = latestFirst ? -1 : 1;
  return [...meetings].sort((a, b) => sign * (startValue(a) - startValue(b)));
}

/** A meeting id as the service writes one: a safe integer, or a string of digits; else null. */
export function meetingIdCandidate(value: unknown): number | null {
  if (typeof value === 'number' && Number.isSafeInteger(value)) return value;
  if (typeof value === 'string' && /^\d+$/.test(value)) return Number(value);
  return null;
}

/** The created meeting's id from the first field that holds one, in the service's known places. */
function extractMeetingId(data: unknown): number {
  const body = isObject(data) ? data : {};
  const nested = (key: string) => (isObject(body[key]) ? (body[key] as Json).id : undefined);
  for (const candidate of [body.id, body.meetingId, nested('meeting'), nested('meetingNote'), nested('meeting_note')]) {
    const id = meetingIdCandidate(candidate);
    if (id !== null) return id;
  }
  throw 'Server did not return a meeting id';
}

/** Chunks with content; null for anything but a list or when no chunk has content. */
export function normalizeTranscriptChunks(value: unknown): TranscriptChunk[] | null {
  if (!Array.isArray(value)) return null;
  const chunks: TranscriptChunk[] = [];
  for (const entry of value) {
    if (!isObject(entry)) continue;
    const content = typeof entry.content === 'string' ? entry.content.trim() : '';
    if (content === '') continue;
    chunks.push({
      chunk_index: typeof entry.chunk_index === 'number' ? entry.chunk_index : 0,
      start_ms: typeof entry.start_ms === 'number' ? entry.start_ms : 0,
      content,
      transcript_id: typeof entry.transcript_id === 'string' ? entry.transcript_id : 'legacy',
    });
  }
  return chunks.length > 0 ? chunks : null;
}

function toMeetingPrep(data: unknown): MeetingPrep | null {
  const prep = isObject(data) ? data.meetingPrep : undefined;
  if (!isObject(prep)) return null;
  const content = typeof prep.content === 'string' && prep.content.trim() !== '' ? prep.content : null;
  const id = prep.meeting_id;
  const meetingId = typeof id === 'string' && id !== '' ? id : typeof id === 'number' && Number.isFinite(id) ? String(id) : null;
  return { content, meetingId };
}

export function createApiClient() {
  const request = <T = unknown>(method: string, path: string, body?: unknown) => api.request<T>(method, path, body);

  return {
    async createAudioMeeting(title?: string | null): Promise<{ meetingId: number }> {
      const trimmed = (title ?? '').trim();
      const body: Json = { startAt: new Date().toISOString() };
      if (trimmed !== '') body.title = trimmed;
      // A transport failure of the request stays the host's plain text; what this client
      // finds wrong with the reply is an Error, whose message the meeting picker shows.
      const response = await request('POST', '/meeting-notes/audio', body);
      if (response.status !== 200 && response.status !== 201) throw new Error(failure(response, 'create meeting'));
      try {
        return { meetingId: extractMeetingId(response.data) };
      } catch (error) {
        throw new Error(String(error), { cause: error });
      }
    },

    /** Earliest start first. */
    async listScheduledMeetings(start: string, end: string): Promise<ServiceMeeting[]> {
      const response = await request('GET', `/meetings?${query({ startDate: start, endDate: end })}`);
      expectStatus(response, 200, 'list scheduled meetings');
      return byStart(meetingsOf(response.data), false);
    },

    /** Latest start first. */
    async listMeetingsInWindow(startDate: string, endDate: string): Promise<ServiceMeeting[]> {
      const response = await request('GET', `/meetings?${query({ start_date: startDate, end_date: endDate })}`);
      expectStatus(response, 200, 'list meetings in window');
      return byStart(meetingsOf(response.data), true);
    },

    /** Latest start first; a blank query asks nothing. */
    async searchMeetings(text: string, limit = 20): Promise<ServiceMeeting[]> {
      const q = text.trim();
      if (q === '') return [];
      const response = await request('GET', `/meetings?${query({ q, limit })}`);
      expectStatus(response, 200, 'search meetings');
      return byStart(meetingsOf(response.data), true);
    },

    async getMeeting(meetingId: number | string): Promise<unknown> {
      const response = await request('GET', `/desktop/meetings/${meetingId}`);
      expectStatus(response, 200, 'get meeting');
      return response.data;
    },

    async getMeetingNotes(meetingId: number | string): Promise<unknown> {
      const response = await request('GET', `/meeting-notes/${enc(meetingId)}`);
      expectStatus(response, 200, 'get meeting notes');
      return response.data;
    },

    async updateMeetingNotesTitle(meetingId: number | string, title: string): Promise<void> {
      const response = await request('PATCH', `/meeting-notes/${enc(meetingId)}`, { title });
      expectStatus(response, 200, 'update meeting title');
    },

    async deleteMeetingRecordingClip(meetingId: number | string, transcriptId: string): Promise<void> {
      const response = await request('DELETE', `/meeting-notes/${enc(meetingId)}/recording/${enc(transcriptId)}`);
      expectStatus(response, 200, 'delete recording clip');
    },

    /** null when the meeting has no transcript. */
    async getMeetingTranscript(meetingId: number | string): Promise<TranscriptChunk[] | null> {
      const response = await request('GET', `/meeting-notes/${enc(meetingId)}/transcript`);
      if (response.status === 404) return null;
      expectStatus(response, 200, 'get transcript');
      return normalizeTranscriptChunks(isObject(response.data) ? response.data.transcript : undefined);
    },

    async getMeetingPrep(prepId: number | string): Promise<MeetingPrep | null> {
      const response = await request('GET', `/meeting-preps/${enc(prepId)}`);
      if (response.status === 404) return null;
      expectStatus(response, 200, 'get meeting prep');
      return toMeetingPrep(response.data);
    },

    /** Presign, upload the bytes, confirm; stops at the first failed step. */
    async uploadAudio(audio: AudioData, options: UploadOptions = {}): Promise<{ meetingId: unknown }> {
      const metadata: Json = { endAt: options.endAt ?? new Date().toISOString() };
      if (options.startAt) metadata.startAt = options.startAt;
      const path =
        options.meetingId === undefined || options.meetingId === null
          ? '/desktop/meetings/audio/presign'
          : `/desktop/meetings/${options.meetingId}/audio/presign`;
      const body: Json = { filename: 'recording.mp3' };
      const title = (options.title ?? '').trim();
      if (title !== '') body.title = title;
      body.metadata = metadata;
      const presign = await request<{ meetingId: unknown; presignedUrl: string }>('POST', path, body);
      expectStatus(presign, 200, 'get presigned upload URL');
      const { meetingId, presignedUrl } = (presign.data ?? {}) as { meetingId: unknown; presignedUrl: string };

      const status = await api.putPresigned(presignedUrl, audio, 'audio/mpeg');
      if (status < 200 || status > 299) throw `S3 upload failed (${status})`;

      const confirm = await request('POST', `/desktop/meetings/${meetingId}/audio/confirm`);
      expectStatus(confirm, 202, 'confirm audio upload');
      return { meetingId };
    },

    async shareMeeting(meetingId: number | string, visibility: string, days?: number): Promise<ShareResult> {
      const body: Json = { visibility };
      if (visibility === 'public' && typeof days === 'number') body.expiresInDays = days;
      const response = await request('POST', `/meeting-notes/${enc(meetingId)}/share`, body);
      asServiceError(() => expectStatus(response, 200, 'share meeting'));
      const data = isObject(response.data) ? response.data : {};
      // The service's spelling of these fields is its own; both forms are read.
      const shareUrl = data.shareUrl ?? data.share_url;
      return {
        shareUrl: typeof shareUrl === 'string' ? shareUrl : '',
        shortCode: data.shortCode ?? data.short_code,
        publicShareExpiresAt: data.publicShareExpiresAt ?? data.public_share_expires_at ?? null,
      };
    },

    /** Never fails: any problem gives an empty list. */
    async listShareEmails(meetingId: number | string): Promise<string[]> {
      try {
        const response = await request('GET', `/meeting-notes/${enc(meetingId)}/share-emails`);
        if (response.status !== 200) return [];
        const items = isObject(response.data) && Array.isArray(response.data.items) ? response.data.items : [];
        return items
          .map((item) => (isObject(item) ? item.email : undefined))
          .filter((email): email is string => typeof email === 'string' && email !== '');
      } catch {
        return [];
      }
    },

    async sendShareEmail(meetingId: number | string, email: string): Promise<{ alreadyShared: boolean }> {
      const response = await request('POST', `/meeting-notes/${enc(meetingId)}/share-email`, { email });
      asServiceError(() => expectSuccess(response, 'send email'));
      return { alreadyShared: isObject(response.data) && response.data.already_shared === true };
    },

    async unshareEmail(meetingId: number | string, email: string): Promise<void> {
      const response = await request('DELETE', `/meeting-notes/${enc(meetingId)}/share-email?email=${enc(email)}`);
      asServiceError(() => expectSuccess(response, 'unshare'));
    },
  };
}

export type ApiClient = ReturnType<typeof createApiClient>;

/** Whether the service marked a meeting for the assistant to join, however it wrote the flag. */
export function parseAutoJoinFlag(value: unknown): boolean {
  if (typeof value === 'boolean') return value;
  if (typeof value === 'number') return value !== 0;
  if (typeof value === 'string') return value === 'true' || value === '1';
  return false;
}

/** Starting a recording for such a meeting asks the user first, with the cloud back end only. */
export function shouldConfirmAssistantJoin(backendId: string, scheduled: unknown): boolean {
  return backendId === 'morva' && scheduled === true;
}
