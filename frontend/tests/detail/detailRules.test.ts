import { describe, expect, it } from 'vitest';
import { chunkTime, clipLabel, durationLabel, initials, meetingTypeLabel, scoreStyle, tabsFor, defaultTab } from '@/components/detail/detailFormat';
import { expiryDaysOf, parseDays, popoverLeft, publicSharingAllowed, shareLink, validDays, validEmail } from '@/components/detail/shareRules';
import { createApiClient } from '@/lib/autoJoin';
import { installFakeHost, removeFakeHost } from '@/host/testing/fakeHost';
import type { MeetingDetail, MeetingParticipant } from '@/lib/useBackend';

const hour = 3_600_000;
const detail = (over: Partial<MeetingDetail> = {}): MeetingDetail => ({
  id: '7',
  title: 'Sync',
  participants: [],
  actionItems: [],
  hasTranscript: false,
  isLocal: false,
  autoJoinScheduled: false,
  audioClips: [],
  ...over,
});
const person = (over: Partial<MeetingParticipant>): MeetingParticipant => ({
  id: 1,
  name: 'Ann Lee',
  email: 'ann@x.io',
  role: 'attendee',
  self: false,
  avatarUrl: null,
  ...over,
});

describe('duration label', () => {
  it.each([
    [{ durationSeconds: 0 }, '1m'],
    [{ durationSeconds: 119 }, '1m'],
    [{ durationSeconds: 3725 }, '1h 2m'],
    [{ startAt: '2024-05-01T10:00:00Z', endAt: '2024-05-01T10:45:00Z' }, '45m'],
    [{ startAt: '2024-05-01T10:00:00Z', endAt: '2024-05-02T10:00:00Z' }, null],
    [{ startAt: '2024-05-01T10:00:00Z', endAt: '2024-05-01T09:00:00Z' }, null],
    [{ startAt: 'soon', endAt: '2024-05-01T09:00:00Z' }, null],
    [{}, null],
  ])('%j reads %j', (fields, label) => {
    expect(durationLabel(fields)).toBe(label);
  });
});

describe('small labels', () => {
  it.each([
    [{ name: 'ann marie lee' }, 'AM'],
    [{ name: '  ', email: 'bob@x.io' }, 'B'],
    [{}, '?'],
  ])('initials of %j are %s', (who, text) => expect(initials(who)).toBe(text));

  it.each([
    [65_000, '1:05'],
    [3_725_000, '1:02:05'],
    [-5, '0:00'],
  ])('a chunk at %i ms starts at %s', (ms, text) => expect(chunkTime(ms)).toBe(text));

  it.each([
    [{ transcript_id: 'a' }, 0, 'Recording 1'],
    [{ transcript_id: 'a', duration_ms: 125_400 }, 0, 'Recording 1 · 2m 05s'],
  ])('clip %j at %i is %s', (clip, index, text) => expect(clipLabel(clip, index)).toBe(text));

  it('reads meeting types as words', () => expect(meetingTypeLabel('one_on_one')).toBe('One On One'));

  it.each([
    [1, 'Poor'],
    [5, 'Exceptional'],
    [0, null],
    [6, null],
    [3.5, null],
  ])('score %s is styled %s', (score, label) => {
    expect(scoreStyle(score)?.label ?? null).toBe(label);
  });
});

describe('tabs', () => {
  it('a cloud meeting with only a prep shows My Notes and Prep and opens on My Notes', () => {
    const d = detail({ prepId: 4 });
    expect(tabsFor(d, false).map((t) => t.key)).toEqual(['mynote', 'prep']);
    expect(defaultTab(d)).toBe('mynote');
  });

  it('a score of 0 still offers the assessment', () => {
    expect(tabsFor(detail({ score: 0 }), false).map((t) => t.key)).toContain('assessment');
  });
});

describe('share rules', () => {
  const now = Date.parse('2024-05-01T00:00:00Z');
  it.each([
    ['in 36 hours', new Date(now + 36 * hour).toISOString(), 2],
    ['already expired', new Date(now - hour).toISOString(), 1],
  ])('a public link that expires %s opens with %i days', (_, at, days) => {
    expect(expiryDaysOf(detail({ visibility: 'public', publicShareExpiresAt: at }), now)).toBe(days);
  });

  it('a private link opens with 30 days', () => expect(expiryDaysOf(detail({ visibility: 'private' }), now)).toBe(30));

  it.each([
    ['0', false],
    ['', false],
    ['366', false],
    ['12abc', true],
    ['365', true],
  ])('days %j valid: %s', (typed, ok) => {
    expect(validDays(parseDays(typed))).toBe(ok);
  });

  it.each([
    ['a@b.co', true],
    ['a b@c.d', false],
    ['a@b', false],
    ['@b.c', false],
  ])('%s is an address: %s', (text, ok) => {
    expect(validEmail(text)).toBe(ok);
  });

  it.each([
    ['attendee_and_host', [person({ self: true })], true],
    ['host_only', [person({ self: true })], false],
    ['host_only', [person({ self: true, role: 'host' })], true],
    ['off', [person({ self: true, role: 'host' })], false],
    [undefined, [person({ self: true, role: 'host' })], false],
  ])('policy %s with %j allows public: %s', (policy, participants, ok) => {
    expect(publicSharingAllowed(detail({ shareMeetingNotesToPublic: policy, participants }))).toBe(ok);
  });

  it('the link follows the stored visibility', () => {
    expect(shareLink(detail({ shortCode: 'ab', visibility: 'workspace' }), 'https://app.test')).toBe('https://app.test/meeting-notes/ab');
    expect(shareLink(detail({ shortCode: 'ab', visibility: 'public' }), 'https://app.test')).toBe('https://app.test/shared/meeting-notes/ab');
    expect(shareLink(detail({ shortCode: 'ab' }), '')).toBeNull();
  });

  it('keeps the popover inside the window', () => {
    expect(popoverLeft(100, 900)).toBe(8);
    expect(popoverLeft(1000, 900)).toBe(532);
  });

  it('share operations fail with error objects carrying the service message', async () => {
    const host = installFakeHost('library');
    try {
      host.handle('api_request', () => ({ status: 403, data: { error: 'Not your meeting' } }));
      await expect(createApiClient().shareMeeting(7, 'workspace')).rejects.toEqual(new Error('Not your meeting'));
      host.handle('api_request', () => ({ status: 500, data: null }));
      await expect(createApiClient().sendShareEmail(7, 'a@b.co')).rejects.toEqual(new Error('Failed to send email (500)'));
    } finally {
      removeFakeHost();
    }
  });
});
