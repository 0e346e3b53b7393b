// The detail pane's texts and choices that depend only on the detail: labels, initials, tabs.
import type { MeetingDetail, MeetingParticipant } from '@/lib/useBackend';

const dayMs = 86_400_000;

/** Local recordings keep titles this short. */
export const localTitleLimit = 40;

function timeOf(value: unknown): number | null {
  if (typeof value !== 'string' && typeof value !== 'number' && !(value instanceof Date)) return null;
  const ms = new Date(value).getTime();
  return Number.isFinite(ms) ? ms : null;
}

/** "{h}h {m}m" or "{m}m" (at least 1m); null without a usable duration. */
export function durationLabel(detail: Pick<MeetingDetail, 'durationSeconds' | 'startAt' | 'endAt'>): string | null {
  let seconds: number | null = null;
  if (typeof detail.durationSeconds === 'number' && Number.isFinite(detail.durationSeconds)) seconds = detail.durationSeconds;
  else if (detail.endAt !== undefined && detail.endAt !== null) {
    const span = (timeOf(detail.endAt) ?? NaN) - (timeOf(detail.startAt) ?? NaN);
    if (Number.isFinite(span) && span > 0 && span < dayMs) seconds = span / 1000;
  }
  if (seconds === null) return null;
  const minutes = Math.floor(seconds / 60);
  const hours = Math.floor(minutes / 60);
  return hours > 0 ? `${hours}h ${minutes % 60}m` : `${Math.max(1, minutes)}m`;
}

/** Start date, start time and duration joined by " • ". */
export function subtitle(detail: MeetingDetail, locale?: string): string {
  const parts: string[] = [];
  const start = timeOf(detail.startAt);
  if (start !== null) {
    const date = new Date(start);
    parts.push(date.toLocaleDateString(locale, { month: 'short', day: 'numeric', year: 'numeric' }));
    parts.push(date.toLocaleTimeString(locale, { hour: 'numeric', minute: '2-digit' }));
  }
  const duration = durationLabel(detail);
  if (duration) parts.push(duration);
  return parts.join(' • ');
}

const text = (value: unknown) => (typeof value === 'string' ? value : '');

/** Up to two letters from the words of the name, else of the e-mail; "?" when nothing is left. */
export function initials(person: { name?: unknown; email?: unknown }): string {
  const source = text(person.name).trim() || text(person.email).trim();
  const letters = source
    .split(/\s+/)
    .filter(Boolean)
    .map((word) => [...word][0])
    .join('')
    .toUpperCase();
  return [...letters].slice(0, 2).join('') || '?';
}

export const avatarColors = ['#6c63c0', '#0ea5e9', '#f59e0b', '#ec4899', '#22c55e', '#64748b'];

export const avatarColor = (index: number) => avatarColors[index % avatarColors.length];

/** one_on_one reads "One On One". */
export function meetingTypeLabel(value: unknown): string {
  return text(value)
    .replace(/[_-]+/g, ' ')
    .replace(/(^|\s)(\S)/g, (_, space: string, letter: string) => space + letter.toUpperCase());
}

export function participantName(person: MeetingParticipant): string {
  return text(person.name) || text(person.email) || 'Guest';
}

/** The start of a transcript chunk: m:ss, or h:mm:ss from an hour on. */
export function chunkTime(startMs: number): string {
  const s = Math.max(0, Math.floor(startMs / 1000));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const ss = String(s % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${ss}` : `${Math.floor(s / 60)}:${ss}`;
}

export interface ScoreStyle {
  label: string;
  background: string;
  color: string;
  ring: string;
}

const scoreStyles: Record<number, ScoreStyle> = {
  1: { label: 'Poor', background: '#fee2e2', color: '#b91c1c', ring: '#ef4444' },
  2: { label: 'Unproductive', background: '#ffedd5', color: '#c2410c', ring: '#f97316' },
  3: { label: 'Fair', background: '#f3f4f6', color: '#374151', ring: '#6b7280' },
  4: { label: 'Productive', background: '#dbeafe', color: '#1d4ed8', ring: '#3b82f6' },
  5: { label: 'Exceptional', background: '#dcfce7', color: '#15803d', ring: '#22c55e' },
};

export const scoreStyle = (score: number | undefined): ScoreStyle | null =>
  typeof score === 'number' && Number.isInteger(score) ? (scoreStyles[score] ?? null) : null;

export interface Coaching {
  strengths: string[];
  improvements: string[];
  patterns: string;
}

const textList = (value: unknown) => (Array.isArray(value) ? value.filter((v): v is string => typeof v === 'string' && v.trim() !== '') : []);

export function coachingOf(detail: MeetingDetail): Coaching {
  const coaching = (typeof detail.coaching === 'object' && detail.coaching !== null ? detail.coaching : {}) as Record<string, unknown>;
  return { strengths: textList(coaching.strengths), improvements: textList(coaching.improvements), patterns: text(coaching.patterns).trim() };
}

export const hasCoaching = (c: Coaching) => c.strengths.length > 0 || c.improvements.length > 0 || c.patterns !== '';

export type TabKey = 'note' | 'transcript' | 'mynote' | 'prep' | 'assessment';

export interface Tab {
  key: TabKey;
  label: string;
  disabled: boolean;
}

export const hasDigest = (detail: MeetingDetail) => typeof detail.digest === 'string' && detail.digest.trim() !== '';

/** Whether the "AI Notes" tab has something to show. */
export function hasAiNotes(detail: MeetingDetail): boolean {
  if (detail.isLocal) return typeof detail.note === 'string' && detail.note !== '';
  return hasDigest(detail) || (typeof detail.summary === 'string' && detail.summary !== '') || detail.actionItems.length > 0;
}

/** The tabs of a detail, in order; `hasTranscript` is the status poller's flag for a local one. */
export function tabsFor(detail: MeetingDetail, hasTranscript: boolean): Tab[] {
  const tabs: Tab[] = [];
  if (detail.isLocal) {
    tabs.push({ key: 'note', label: 'AI Notes', disabled: !hasAiNotes(detail) });
    tabs.push({ key: 'transcript', label: 'Transcript', disabled: !(hasTranscript || detail.hasTranscript) });
    tabs.push({ key: 'mynote', label: 'My Notes', disabled: false });
    return tabs;
  }
  if (hasAiNotes(detail)) tabs.push({ key: 'note', label: 'AI Notes', disabled: false });
  if (detail.hasTranscript) tabs.push({ key: 'transcript', label: 'Transcript', disabled: false });
  tabs.push({ key: 'mynote', label: 'My Notes', disabled: false });
  if (detail.prepId !== undefined && detail.prepId !== null) tabs.push({ key: 'prep', label: 'Prep', disabled: false });
  if (detail.score !== undefined || hasCoaching(coachingOf(detail))) tabs.push({ key: 'assessment', label: 'AI Assessment', disabled: false });
  return tabs;
}

export function defaultTab(detail: MeetingDetail): TabKey {
  if (hasAiNotes(detail)) return 'note';
  if (detail.hasTranscript) return 'transcript';
  return 'mynote';
}

/** Left edge of a fixed menu of `width` beside its trigger, kept 8 px inside the window. */
export const menuLeft = (anchorLeft: number, width: number, windowWidth: number) => Math.max(8, Math.min(anchorLeft, windowWidth - width - 8));

export const isSelf = (p: MeetingParticipant) => p.self === true;
export const isHost = (p: MeetingParticipant) => p.self === true && p.role === 'host';

export interface AudioClip {
  transcript_id: string;
  duration_ms?: number;
  legacy?: boolean;
}

export function clipsOf(detail: MeetingDetail | null): AudioClip[] {
  if (!detail) return [];
  return detail.audioClips.filter((c): c is AudioClip => typeof c === 'object' && c !== null && typeof (c as AudioClip).transcript_id === 'string');
}

/** "Recording {n}", with " · {m}m {ss}s" when the clip's length is known. */
export function clipLabel(clip: AudioClip, index: number): string {
  if (typeof clip.duration_ms !== 'number') return `Recording ${index + 1}`;
  const r = Math.round(clip.duration_ms / 1000);
  return `Recording ${index + 1} · ${Math.floor(r / 60)}m ${String(r % 60).padStart(2, '0')}s`;
}

/** The host may delete a clip when the meeting keeps more than one that is not legacy. */
export const canDeleteClips = (detail: MeetingDetail) =>
  detail.participants.some(isHost) && clipsOf(detail).filter((c) => c.legacy !== true).length > 1;
