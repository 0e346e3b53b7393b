// Recordings the cloud back end keeps on this computer until their upload went through: how they
// are grouped into uploads, how one group goes up, and what the user is told when it fails.
import { errorText } from '@/host';
import { createApiClient, type UploadOptions } from '@/lib/autoJoin';
import { pending, type Bytes } from '@/lib/backendBridge';
import type { PendingUploadMeta } from '@/types/records';

export interface PendingGroup {
  meetingId: number | null;
  items: PendingUploadMeta[];
}

const hasMeeting = (item: PendingUploadMeta) => item.meetingId !== undefined && item.meetingId !== null;

/**
 * Recordings of the same meeting form one group (joined into one upload, in list order). A
 * recording without a meeting is a group of its own: joining unrelated recordings would give
 * the service one meeting's audio made of several meetings. Groups follow their first item.
 */
export function groupPendingUploads(items: PendingUploadMeta[]): PendingGroup[] {
  const groups: PendingGroup[] = [];
  const byMeeting = new Map<number, PendingGroup>();
  for (const item of items) {
    if (!hasMeeting(item)) {
      groups.push({ meetingId: null, items: [item] });
      continue;
    }
    const id = item.meetingId as number;
    let group = byMeeting.get(id);
    if (!group) {
      group = { meetingId: id, items: [] };
      byMeeting.set(id, group);
      groups.push(group);
    }
    group.items.push(item);
  }
  return groups;
}

/** What the upload of one group sends with its audio. */
export function groupUploadOptions(group: PendingGroup): UploadOptions {
  const first = group.items[0];
  const last = group.items[group.items.length - 1];
  const options: UploadOptions = { startAt: first.startAt ?? first.createdAt, endAt: last.endAt };
  if (hasMeeting(first)) options.meetingId = first.meetingId;
  return options;
}

export const signInAgainText = 'Upload failed — sign in to Qir again, then retry.';
export const uploadFailedText = 'Upload failed — try again.';

const authPattern = /\b(401|403)\b|unauthori[sz]ed|forbidden|session|sign(?:ed)? in|login|auth/i;

export function uploadErrorText(error: unknown): string {
  return authPattern.test(errorText(error)) ? signInAgainText : uploadFailedText;
}

/** What uploading needs; the real ones by default, others in tests. */
export interface PendingUploadDeps {
  combine(keys: string[]): Promise<Bytes>;
  discard(createdAt: string): Promise<void>;
  uploadAudio(audio: Bytes, options: UploadOptions): Promise<unknown>;
}

export function defaultPendingUploadDeps(): PendingUploadDeps {
  const client = createApiClient();
  return {
    combine: (keys) => pending.combine(keys),
    discard: (createdAt) => pending.discardAudio(createdAt),
    uploadAudio: (audio, options) => client.uploadAudio(audio, options),
  };
}

async function uploadGroup(group: PendingGroup, deps: PendingUploadDeps): Promise<void> {
  const keys = group.items.map((item) => item.createdAt);
  const bytes = await deps.combine(keys);
  const options = groupUploadOptions(group);
  await deps.uploadAudio(bytes, options);
  const discarded = await Promise.allSettled(keys.map((key) => deps.discard(key)));
  const failed = discarded.filter((outcome) => outcome.status === 'rejected').length;
  if (failed > 0) console.warn(`Uploaded combined audio, but failed to discard ${failed} buffered item(s)`);
}

/** Uploads every group side by side; fails with the first failed group's error, in group order. */
export async function uploadPendingItems(items: PendingUploadMeta[], deps = defaultPendingUploadDeps()): Promise<void> {
  if (items.length === 0) return;
  const outcomes = await Promise.allSettled(groupPendingUploads(items).map((group) => uploadGroup(group, deps)));
  const failure = outcomes.find((outcome) => outcome.status === 'rejected');
  if (failure) throw (failure as PromiseRejectedResult).reason;
}

/** MM:SS; the minutes grow beyond two digits past 99 minutes. */
export function elapsedText(durationSeconds: number | undefined | null): string {
  const total = typeof durationSeconds === 'number' && Number.isFinite(durationSeconds) ? Math.max(0, Math.floor(durationSeconds)) : 0;
  const minutes = Math.floor(total / 60);
  return `${String(minutes).padStart(2, '0')}:${String(total % 60).padStart(2, '0')}`;
}

/** "Recording 09:05" from the start (else the key) in local time; "Recording" when unreadable. */
export function pendingTitle(item: PendingUploadMeta): string {
  const ms = Date.parse(item.startAt ?? item.createdAt);
  if (Number.isNaN(ms)) return 'Recording';
  return `Recording ${new Date(ms).toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' })}`;
}
