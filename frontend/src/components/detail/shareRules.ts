// The share popover's rules: who may share publicly, the link, the expiry of a public link.
import type { MeetingDetail } from '@/lib/useBackend';
import { isHost, isSelf } from './detailFormat';

export type Visibility = 'private' | 'workspace' | 'public';

/** What a share that went through changes in the meeting's detail; a short code only when the service sent one. */
export interface ShareUpdate {
  meetingId: string;
  visibility: Visibility;
  publicShareExpiresAt: unknown;
  shortCode?: unknown;
}

/** Writes a share into the detail of the meeting it was for; another meeting's detail stays as it is. */
export function applyShare(detail: MeetingDetail, update: ShareUpdate): void {
  if (detail.id !== update.meetingId) return;
  if (update.shortCode !== undefined) detail.shortCode = update.shortCode;
  detail.visibility = update.visibility;
  detail.publicShareExpiresAt = update.publicShareExpiresAt;
}

export const expiryPresets = [7, 14, 30, 60, 90];
export const defaultExpiryDays = 30;
const dayMs = 86_400_000;

export const visibilityLabel = (value: unknown) =>
  value === 'public' ? 'Anyone with the link' : value === 'workspace' ? 'Everyone at org with the link' : 'Only people invited';

export const chosenVisibility = (detail: MeetingDetail): Visibility =>
  detail.visibility === 'public' || detail.visibility === 'workspace' || detail.visibility === 'private' ? detail.visibility : 'private';

export function publicSharingAllowed(detail: MeetingDetail): boolean {
  switch (detail.shareMeetingNotesToPublic) {
    case 'attendee_and_host':
      return detail.participants.some(isSelf);
    case 'host_only':
      return detail.participants.some(isHost);
    default:
      return false;
  }
}

/** The link follows the stored visibility, which changes only after a share request went through. */
export function shareLink(detail: MeetingDetail, baseUrl: string): string | null {
  if (typeof detail.shortCode !== 'string' || detail.shortCode === '' || baseUrl === '') return null;
  return detail.visibility === 'public' ? `${baseUrl}/shared/meeting-notes/${detail.shortCode}` : `${baseUrl}/meeting-notes/${detail.shortCode}`;
}

export function expiryDaysOf(detail: MeetingDetail, now = Date.now()): number {
  if (detail.visibility !== 'public' || !detail.publicShareExpiresAt) return defaultExpiryDays;
  const expiry = new Date(String(detail.publicShareExpiresAt)).getTime();
  if (!Number.isFinite(expiry)) return defaultExpiryDays;
  return Math.max(1, Math.round((expiry - now) / dayMs));
}

/** The leading decimal digits of the typed text; 0 when it starts with none. */
export const parseDays = (typed: string) => {
  const digits = /^\d+/.exec(typed)?.[0];
  return digits ? Number.parseInt(digits, 10) : 0;
};

export const validDays = (days: number) => Number.isInteger(days) && days >= 1 && days <= 365;

export const validEmail = (text: string) => /^[^\s@]+@[^\s@]+\.[^\s@]+$/.test(text);

/** The message of an error object; plain failures (a command that did not reach the service) have none. */
export const messageOf = (error: unknown, fallback: string) => (error instanceof Error && error.message ? error.message : fallback);

/** Left edge of the popover: under the Share button's right end, 8 px inside the window. */
export const popoverLeft = (anchorRight: number, windowWidth: number) => Math.max(8, Math.min(anchorRight - 360, windowWidth - 368));
