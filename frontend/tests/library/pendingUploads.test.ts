import { describe, expect, it } from 'vitest';
import {
  elapsedText,
  groupPendingUploads,
  groupUploadOptions,
  signInAgainText,
  uploadErrorText,
  uploadFailedText,
  uploadPendingItems,
  type PendingUploadDeps,
} from '@/lib/pendingUploads';
import type { PendingUploadMeta } from '@/types/records';

const buffered = (createdAt: string, meetingId?: number | null, extra: Partial<PendingUploadMeta> = {}): PendingUploadMeta => ({
  createdAt,
  startAt: createdAt,
  endAt: createdAt.replace('00Z', '59Z'),
  durationSeconds: 59,
  ...(meetingId !== undefined ? { meetingId } : {}),
  ...extra,
});

const keysOf = (items: PendingUploadMeta[]) => groupPendingUploads(items).map((g) => [g.meetingId, g.items.map((i) => i.createdAt)]);

describe('groupPendingUploads', () => {
  it.each([
    ['nothing', [], []],
    [
      'two of meeting 42 and one of meeting 7',
      [buffered('t1', 42), buffered('t2', 7), buffered('t3', 42)],
      [
        [42, ['t1', 't3']],
        [7, ['t2']],
      ],
    ],
    // Joining recordings that belong to no meeting would make one meeting's audio of several.
    [
      'recordings without a meeting stay apart',
      [buffered('t1'), buffered('t2', null)],
      [
        [null, ['t1']],
        [null, ['t2']],
      ],
    ],
    [
      'mixed: groups follow their first item',
      [buffered('t1'), buffered('t2', 5), buffered('t3'), buffered('t4', 5)],
      [
        [null, ['t1']],
        [5, ['t2', 't4']],
        [null, ['t3']],
      ],
    ],
    ['meeting id 0 is a meeting', [buffered('t1', 0), buffered('t2', 0)], [[0, ['t1', 't2']]]],
  ])('%s', (_name, items, expected) => expect(keysOf(items as PendingUploadMeta[])).toEqual(expected));

  it('sends the first start, the last end and the meeting', () => {
    const [group] = groupPendingUploads([
      buffered('2025-01-06T09:00:00Z', 42, { endAt: '2025-01-06T09:10:00Z' }),
      buffered('2025-01-06T09:20:00Z', 42, { startAt: null, endAt: '2025-01-06T09:30:00Z' }),
    ]);
    expect(groupUploadOptions(group)).toEqual({ startAt: '2025-01-06T09:00:00Z', endAt: '2025-01-06T09:30:00Z', meetingId: 42 });
    const [lone] = groupPendingUploads([buffered('2025-01-06T10:00:00Z', undefined, { startAt: null })]);
    expect(groupUploadOptions(lone)).toEqual({ startAt: '2025-01-06T10:00:00Z', endAt: '2025-01-06T10:00:59Z' });
  });
});

// Real grouping and ordering over recording stand-ins for the three back-end steps.
function fakeDeps(failUploadFor: (keys: string[]) => string | null = () => null) {
  const log: string[] = [];
  const deps: PendingUploadDeps = {
    async combine(keys) {
      log.push(`combine ${keys.join('+')}`);
      return new TextEncoder().encode(keys.join('+'));
    },
    async uploadAudio(audio, options) {
      const keys = new TextDecoder().decode(audio as Uint8Array).split('+');
      const failure = failUploadFor(keys);
      if (failure) throw failure;
      log.push(`upload ${keys.join('+')} meeting=${options.meetingId ?? 'none'}`);
    },
    async discard(key) {
      log.push(`discard ${key}`);
      if (key === 'sticky') throw 'busy';
    },
  };
  return { deps, log };
}

describe('uploadPendingItems', () => {
  it('uploads each group joined and discards its files', async () => {
    const { deps, log } = fakeDeps();
    await uploadPendingItems([buffered('a', 42), buffered('b'), buffered('c', 42), buffered('d')], deps);
    expect(log.filter((l) => l.startsWith('upload')).sort()).toEqual(['upload a+c meeting=42', 'upload b meeting=none', 'upload d meeting=none']);
    expect(log.filter((l) => l.startsWith('discard')).sort()).toEqual(['discard a', 'discard b', 'discard c', 'discard d']);
  });

  it('fails with the first failed group in group order, after the others went up', async () => {
    const { deps, log } = fakeDeps((keys) => (keys[0] === 'b' ? 'second failed' : keys[0] === 'c' ? 'third failed' : null));
    await expect(uploadPendingItems([buffered('a', 1), buffered('b', 2), buffered('c', 3)], deps)).rejects.toBe('second failed');
    expect(log).toContain('discard a');
    expect(log).not.toContain('discard b');
  });

  it('counts a group as uploaded when a discard fails', async () => {
    const { deps } = fakeDeps();
    await expect(uploadPendingItems([buffered('sticky', 9)], deps)).resolves.toBeUndefined();
  });
});

describe('uploadErrorText', () => {
  it.each([
    ['Failed to get presigned upload URL (401)', signInAgainText],
    [new Error('403 Forbidden'), signInAgainText],
    ['Unauthorised', signInAgainText],
    ['session expired', signInAgainText],
    ['Please sign in', signInAgainText],
    ['S3 upload failed (500)', uploadFailedText],
    ['request 4011 failed', uploadFailedText],
    [{ code: 1 }, uploadFailedText],
  ])('%j', (error, text) => expect(uploadErrorText(error)).toBe(text));
});

describe('elapsedText', () => {
  it.each([
    [0, '00:00'],
    [59, '00:59'],
    [3725, '62:05'],
    [6000, '100:00'],
    [undefined, '00:00'],
    [Number.NaN, '00:00'],
  ])('%s s → %s', (seconds, text) => expect(elapsedText(seconds)).toBe(text));
});
