import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { installFakeHost, removeFakeHost, type FakeHost } from '@/host/testing/fakeHost';
import { createApiClient, parseAutoJoinFlag, shouldConfirmAssistantJoin } from '@/lib/autoJoin';

// The web service as the back end's request command would answer it: one reply per "METHOD path".
type Reply = { status: number; data?: unknown };
let host: FakeHost;
let replies: Map<string, Reply | (() => Reply)>;
let requests: { method: string; path: string; body: unknown }[];

beforeEach(() => {
  host = installFakeHost('library');
  replies = new Map();
  requests = [];
  host.handle('api_request', (args: { method: string; path: string; body: unknown }) => {
    requests.push(args);
    const reply = replies.get(`${args.method} ${args.path}`);
    if (!reply) return { status: 404, data: null };
    const value = typeof reply === 'function' ? reply() : reply;
    return { status: value.status, data: value.data ?? null };
  });
});

afterEach(() => removeFakeHost());

const client = () => createApiClient();

describe('createAudioMeeting', () => {
  it('sends no title for a blank one and reads the id from a nested text', async () => {
    replies.set('POST /meeting-notes/audio', { status: 201, data: { meeting: { id: '123' } } });
    expect(await client().createAudioMeeting('   ')).toEqual({ meetingId: 123 });
    expect(Object.keys(requests[0].body as object)).toEqual(['startAt']);
  });

  it.each([
    [{ id: 7 }, 7],
    [{ id: 'x', meetingId: 8 }, 8],
    [{ meetingNote: { id: 9 } }, 9],
    [{ meeting_note: { id: '10' } }, 10],
    [{ id: 1.5, meeting: { id: 11 } }, 11],
  ])('finds the id in %j', async (data, id) => {
    replies.set('POST /meeting-notes/audio', { status: 200, data });
    expect((await client().createAudioMeeting('Sync')).meetingId).toBe(id);
    expect((requests[0].body as { title: string }).title).toBe('Sync');
  });

  it.each([
    [{ status: 200, data: { id: 1.5 } }, 'Server did not return a meeting id'],
    [{ status: 200, data: { id: 2 ** 53 } }, 'Server did not return a meeting id'],
    [{ status: 500, data: { error: 'db down' } }, 'db down'],
    [{ status: 403 }, 'Failed to create meeting (403)'],
  ])('fails for %j', async (reply, message) => {
    replies.set('POST /meeting-notes/audio', reply);
    await expect(client().createAudioMeeting()).rejects.toThrowError(new Error(message));
  });

  it('a transport failure stays the plain text of the request', async () => {
    replies.set('POST /meeting-notes/audio', () => {
      throw 'Empty reply from server';
    });
    await expect(client().createAudioMeeting()).rejects.toBe('Empty reply from server');
  });
});

describe('meeting queries', () => {
  const meetings = [
    { id: 1, start_at: '2024-05-01T09:00:00Z' },
    { id: 2, start_at: '2024-05-01T11:00:00Z' },
    { id: 3, start_at: '2024-05-01T09:00:00Z' },
  ];

  it('lists scheduled meetings earliest first, equal starts in the service order', async () => {
    const path = '/meetings?startDate=2024-05-01T08%3A00%3A00.000Z&endDate=2024-05-01T12%3A00%3A00.000Z';
    replies.set(`GET ${path}`, { status: 200, data: { meetings } });
    const list = await client().listScheduledMeetings('2024-05-01T08:00:00.000Z', '2024-05-01T12:00:00.000Z');
    expect(list.map((m) => m.id)).toEqual([1, 3, 2]);
  });

  it('lists a window of days latest first', async () => {
    replies.set('GET /meetings?start_date=2024-04-24&end_date=2024-05-08', { status: 200, data: { meetings } });
    expect((await client().listMeetingsInWindow('2024-04-24', '2024-05-08')).map((m) => m.id)).toEqual([2, 1, 3]);
  });

  it('searches with a form-encoded query and answers an empty list without meetings', async () => {
    replies.set('GET /meetings?q=design+review%3A+Q3&limit=20', { status: 200, data: {} });
    expect(await client().searchMeetings('  design review: Q3 ')).toEqual([]);
    expect(requests).toHaveLength(1);
  });

  it.each(['', '   '])('a blank search %j asks nothing', async (query) => {
    expect(await client().searchMeetings(query)).toEqual([]);
    expect(requests).toHaveLength(0);
  });
});

describe('status rule and paths', () => {
  it('fails with the service error text, else the action words', async () => {
    replies.set('GET /meeting-notes/5', { status: 500, data: { error: 'exploded' } });
    await expect(client().getMeetingNotes(5)).rejects.toBe('exploded');
    replies.set('GET /meeting-notes/5', { status: 500 });
    await expect(client().getMeetingNotes(5)).rejects.toBe('Failed to get meeting notes (500)');
  });

  it('encodes ids of meeting-note paths but not of desktop paths', async () => {
    replies.set('GET /meeting-notes/a%2Fb', { status: 200, data: { id: 1 } });
    replies.set('GET /desktop/meetings/a/b', { status: 200, data: { meeting: { title: 'T' } } });
    replies.set('DELETE /meeting-notes/4/recording/t%20x', { status: 200 });
    replies.set('DELETE /meeting-notes/4/share-email?email=a%2Bb%40c.d', { status: 204 });
    await client().getMeetingNotes('a/b');
    expect(await client().getMeeting('a/b')).toEqual({ meeting: { title: 'T' } });
    await client().deleteMeetingRecordingClip(4, 't x');
    await client().unshareEmail(4, 'a+b@c.d');
    expect(requests.map((r) => r.path)).toEqual([
      '/meeting-notes/a%2Fb',
      '/desktop/meetings/a/b',
      '/meeting-notes/4/recording/t%20x',
      '/meeting-notes/4/share-email?email=a%2Bb%40c.d',
    ]);
  });

  it('renames with PATCH and its body', async () => {
    replies.set('PATCH /meeting-notes/4', { status: 200 });
    await client().updateMeetingNotesTitle(4, 'New');
    expect(requests[0]).toEqual({ method: 'PATCH', path: '/meeting-notes/4', body: { title: 'New' } });
  });
});

describe('transcript and preparation', () => {
  it.each([
    ['404 is no transcript', { status: 404 }, null],
    ['every chunk blank is no transcript', { status: 200, data: { transcript: [{ content: '  ' }, { content: 3 }] } }, null],
    ['not a list', { status: 200, data: { transcript: 'text' } }, null],
    [
      'chunks normalised',
      { status: 200, data: { transcript: [7, { content: ' hi ' }, { chunk_index: 2, start_ms: 500, content: 'b', transcript_id: 't1' }] } },
      [
        { chunk_index: 0, start_ms: 0, content: 'hi', transcript_id: 'legacy' },
        { chunk_index: 2, start_ms: 500, content: 'b', transcript_id: 't1' },
      ],
    ],
  ])('%s', async (_, reply, chunks) => {
    replies.set('GET /meeting-notes/9/transcript', reply);
    expect(await client().getMeetingTranscript(9)).toEqual(chunks);
  });

  it('a failing transcript status other than 404 fails', async () => {
    replies.set('GET /meeting-notes/9/transcript', { status: 502 });
    await expect(client().getMeetingTranscript(9)).rejects.toBe('Failed to get transcript (502)');
  });

  it.each([
    [{ status: 404 }, null],
    [{ status: 200, data: {} }, null],
    [
      { status: 200, data: { meetingPrep: { content: '  ', meeting_id: 12 } } },
      { content: null, meetingId: '12' },
    ],
    [
      { status: 200, data: { meetingPrep: { content: ' Agenda ', meeting_id: '' } } },
      { content: ' Agenda ', meetingId: null },
    ],
    [
      { status: 200, data: { meetingPrep: { content: 'x', meeting_id: 'm-1' } } },
      { content: 'x', meetingId: 'm-1' },
    ],
  ])('prep reply %j', async (reply, prep) => {
    replies.set('GET /meeting-preps/3', reply);
    expect(await client().getMeetingPrep(3)).toEqual(prep);
  });
});

describe('uploadAudio', () => {
  const audio = new Uint8Array([1, 2, 3]);

  it('presigns without an id, uploads the bytes and confirms', async () => {
    replies.set('POST /desktop/meetings/audio/presign', { status: 200, data: { meetingId: 77, presignedUrl: 'https://up/x' } });
    replies.set('POST /desktop/meetings/77/audio/confirm', { status: 202 });
    host.handle('put_presigned', () => 200);
    const before = Date.now();
    expect(await client().uploadAudio(audio, { title: ' ' })).toEqual({ meetingId: 77 });
    const body = requests[0].body as { filename: string; metadata: { endAt: string; startAt?: string }; title?: string };
    expect(body.filename).toBe('recording.mp3');
    expect(body.title).toBeUndefined();
    expect(body.metadata.startAt).toBeUndefined();
    expect(Date.parse(body.metadata.endAt)).toBeGreaterThanOrEqual(before - 1000);
    expect(host.argsOf('put_presigned')).toEqual([{ url: 'https://up/x', data: audio, contentType: 'audio/mpeg' }]);
    expect(requests[1]).toEqual({ method: 'POST', path: '/desktop/meetings/77/audio/confirm', body: null });
  });

  it('uses the meeting path and never confirms a refused upload', async () => {
    replies.set('POST /desktop/meetings/5/audio/presign', { status: 200, data: { meetingId: 5, presignedUrl: 'https://up/y' } });
    host.handle('put_presigned', () => 403);
    await expect(client().uploadAudio(audio, { meetingId: 5, startAt: 's', endAt: 'e', title: ' Standup ' })).rejects.toBe('S3 upload failed (403)');
    expect(requests[0].body).toEqual({ filename: 'recording.mp3', title: 'Standup', metadata: { endAt: 'e', startAt: 's' } });
    expect(requests).toHaveLength(1);
  });

  it.each([
    ['presign', { status: 500 }, 'Failed to get presigned upload URL (500)'],
    ['confirm', { status: 200 }, 'Failed to confirm audio upload (200)'],
  ])('stops when the %s step fails', async (step, reply, message) => {
    replies.set('POST /desktop/meetings/audio/presign', step === 'presign' ? reply : { status: 200, data: { meetingId: 1, presignedUrl: 'u' } });
    replies.set('POST /desktop/meetings/1/audio/confirm', reply);
    host.handle('put_presigned', () => 200);
    await expect(client().uploadAudio(audio)).rejects.toBe(message);
  });
});

describe('sharing', () => {
  it.each([
    ['public', 30, { visibility: 'public', expiresInDays: 30 }],
    ['team', 30, { visibility: 'team' }],
    ['public', undefined, { visibility: 'public' }],
  ])('share %s for %s days sends %j', async (visibility, days, body) => {
    replies.set('POST /meeting-notes/2/share', { status: 200, data: { shareUrl: 'https://s', shortCode: 'ab' } });
    expect(await client().shareMeeting(2, visibility, days)).toEqual({ shareUrl: 'https://s', shortCode: 'ab', publicShareExpiresAt: null });
    expect(requests[0].body).toEqual(body);
  });

  it('lists share addresses, dropping empty and non-text ones, and never fails', async () => {
    replies.set('GET /meeting-notes/2/share-emails', { status: 200, data: { items: [{ email: 'a@b' }, { email: '' }, { email: 3 }, 'x'] } });
    expect(await client().listShareEmails(2)).toEqual(['a@b']);
    replies.set('GET /meeting-notes/2/share-emails', { status: 500 });
    expect(await client().listShareEmails(2)).toEqual([]);
    host.fail('api_request', 'offline');
    expect(await client().listShareEmails(2)).toEqual([]);
  });

  it.each([
    [{ already_shared: true }, true],
    [{ already_shared: 'true' }, false],
    [null, false],
  ])('sendShareEmail reply %j is alreadyShared %s', async (data, already) => {
    replies.set('POST /meeting-notes/2/share-email', { status: 201, data });
    expect(await client().sendShareEmail(2, 'a@b')).toEqual({ alreadyShared: already });
  });
});

describe('assistant join helpers', () => {
  it.each([
    [true, true],
    [false, false],
    [1, true],
    [0, false],
    [-2, true],
    ['true', true],
    ['1', true],
    ['TRUE', false],
    ['yes', false],
    [null, false],
    [undefined, false],
    [{}, false],
  ])('parseAutoJoinFlag(%j) is %s', (value, flag) => {
    expect(parseAutoJoinFlag(value)).toBe(flag);
  });

  it.each([
    ['morva', true, true],
    ['morva', 'true', false],
    ['local', true, false],
    ['morva', 1, false],
  ])('shouldConfirmAssistantJoin(%s, %j) is %s', (backend, flag, confirm) => {
    expect(shouldConfirmAssistantJoin(backend, flag)).toBe(confirm);
  });

  it('a transport failure passes the back end text on', async () => {
    host.fail('api_request', 'connection refused');
    await expect(client().getMeetingNotes(1)).rejects.toBe('connection refused');
  });
});
