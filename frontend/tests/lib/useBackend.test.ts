import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeHost, removeFakeHost, type FakeHost } from '@/host/testing/fakeHost';
import {
  assistantJoinState,
  CloudBackend,
  defaultRecordingTitle,
  isCanceledStatus,
  LocalBackend,
  meetingWindowDates,
  normalizeActionItems,
  parseSummary,
  resolveBackend,
  toCloudMeetingItem,
  type LocalMeetingItem,
} from '@/lib/useBackend';

let host: FakeHost;
let errors: unknown[][];

beforeEach(() => {
  host = installFakeHost('library');
  errors = [];
  vi.spyOn(console, 'error').mockImplementation((...args) => void errors.push(args));
});

afterEach(() => {
  removeFakeHost();
  vi.restoreAllMocks();
});

const mp3 = () => new Blob([new Uint8Array([0xff, 0xfb, 0x90, 0x64])], { type: 'audio/mpeg' });

describe('resolveBackend', () => {
  it.each([
    ['local', 'local'],
    ['Local', 'morva'],
    [' local', 'morva'],
    [undefined, 'morva'],
  ])('backend %j resolves to %s', async (stored, id) => {
    if (stored !== undefined) host.store().set('backend', stored);
    expect((await resolveBackend()).id).toBe(id);
  });

  it('falls back to the cloud when the setting cannot be read', async () => {
    host.fail('plugin:store|load', 'store broken');
    expect((await resolveBackend()).id).toBe('morva');
    expect(errors[0]).toEqual(['Failed to read backend setting; defaulting to Morva', 'store broken']);
  });
});

describe('cloud finalize', () => {
  function service(upload: 'ok' | 'fails') {
    host.handle('buffer_pending_audio', () => 'pending-id');
    host.handle('discard_pending_audio', () => null);
    host.handle('put_presigned', () => (upload === 'ok' ? 200 : 500));
    host.handle('api_request', ({ path }: { path: string }) =>
      path.endsWith('/presign') ? { status: 200, data: { meetingId: 41, presignedUrl: 'https://up' } } : { status: 202, data: null },
    );
  }
  const meta = { startAt: '2024-05-01T10:00:00.000Z', endAt: '2024-05-01T10:30:00.000Z', durationSeconds: 1800, meetingId: 9 };

  it('buffers, uploads in the compact byte form, then drops the copy', async () => {
    service('ok');
    expect(await new CloudBackend().finalizeRecording(mp3(), meta)).toEqual({ backend: 'morva', meetingId: 41 });
    const [buffered] = host.argsOf('buffer_pending_audio') as { audio: Uint8Array; meta: unknown }[];
    expect(buffered.audio).toBeInstanceOf(Uint8Array);
    expect([...buffered.audio]).toEqual([0xff, 0xfb, 0x90, 0x64]);
    expect(buffered.meta).toEqual({ createdAt: meta.startAt, ...meta });
    expect(host.argsOf('discard_pending_audio')).toEqual([{ createdAt: meta.startAt }]);
  });

  it('keeps the copy when the upload fails', async () => {
    service('fails');
    await expect(new CloudBackend().finalizeRecording(mp3(), meta)).rejects.toBe('S3 upload failed (500)');
    expect(host.argsOf('discard_pending_audio')).toEqual([]);
  });

  it('uploads although buffering failed, keyed by the end without a start', async () => {
    service('ok');
    host.fail('buffer_pending_audio', 'disk full');
    const { startAt: _, ...withoutStart } = meta;
    await new CloudBackend().finalizeRecording(mp3(), withoutStart);
    expect(errors[0]).toEqual(['Failed to buffer audio locally; uploading anyway', 'disk full']);
    expect(host.argsOf('discard_pending_audio')).toEqual([{ createdAt: meta.endAt }]);
  });

  it('a failed removal of the copy is only logged', async () => {
    service('ok');
    host.fail('discard_pending_audio', 'busy');
    await expect(new CloudBackend().finalizeRecording(mp3(), meta)).resolves.toEqual({ backend: 'morva', meetingId: 41 });
    expect(errors[0]).toEqual(['Failed to remove buffered audio after upload', 'busy']);
  });
});

describe('local finalize', () => {
  it('hands the audio, the default title and the append target to the back end', async () => {
    host.handle('local_finalize_recording', () => ({ backend: 'local', id: 'r1', title: 'T', status: 'done' }));
    const result = await new LocalBackend().finalizeRecording(mp3(), {
      startAt: '2024-05-01T10:05:00.000Z',
      endAt: '2024-05-01T10:30:00.000Z',
      durationSeconds: 1500,
      localAppendId: '2024-05-01T09-00-00Z',
      forceNew: false,
    });
    expect(result).toEqual({ backend: 'local', id: 'r1', title: 'T', status: 'done' });
    const [args] = host.argsOf('local_finalize_recording') as Record<string, unknown>[];
    expect(args.audio).toBeInstanceOf(Uint8Array);
    expect(args).toMatchObject({
      title: defaultRecordingTitle('2024-05-01T10:05:00.000Z'),
      createdAt: '2024-05-01T10:05:00.000Z',
      durationSeconds: 1500,
      appendTo: '2024-05-01T09-00-00Z',
      forceNew: false,
    });
  });
});

describe('a large recording', () => {
  // 55 MB, a pattern that differs from byte to byte and from block to block.
  const size = 55 * 1024 * 1024;
  const recorded = new Uint8Array(size);
  for (let i = 0; i < size; i++) recorded[i] = (i * 31 + (i >>> 16)) & 0xff;
  const meta = { startAt: '2024-05-01T10:00:00.000Z', endAt: '2024-05-01T11:00:00.000Z', durationSeconds: 3600, meetingId: 9 };

  function cloudService() {
    host.handle('buffer_pending_audio', () => 'pending-id');
    host.handle('discard_pending_audio', () => null);
    host.handle('put_presigned', () => 200);
    host.handle('api_request', ({ path }: { path: string }) =>
      path.endsWith('/presign') ? { status: 200, data: { meetingId: 41, presignedUrl: 'https://up' } } : { status: 202, data: null },
    );
  }

  // [backend, what it is set up with, the commands that carry the audio and the key that holds it]
  const cases: [string, () => Promise<unknown>, [string, string][]][] = [
    ['local', () => new LocalBackend().finalizeRecording(blob, meta), [['local_finalize_recording', 'audio']]],
    [
      'cloud',
      () => new CloudBackend().finalizeRecording(blob, meta),
      [
        ['buffer_pending_audio', 'audio'],
        ['put_presigned', 'data'],
      ],
    ],
  ];
  let blob: Blob;
  let reads: ArrayBuffer[];

  beforeEach(() => {
    blob = new Blob([recorded], { type: 'audio/mpeg' });
    reads = [];
    const read = blob.arrayBuffer.bind(blob);
    vi.spyOn(blob, 'arrayBuffer').mockImplementation(async () => {
      const buffer = await read();
      reads.push(buffer);
      return buffer;
    });
  });

  it.each(cases)(
    '%s: every byte reaches the back end, read from the Blob once a command and not copied again',
    async (backend, finalize, carriers) => {
      if (backend === 'local') host.handle('local_finalize_recording', () => ({ backend: 'local', id: 'r1', title: 'T', status: 'done' }));
      else cloudService();
      await finalize();

      expect(reads).toHaveLength(carriers.length);
      carriers.forEach(([cmd, key], index) => {
        const [args] = host.argsOf(cmd) as Record<string, unknown>[];
        const sent = args[key] as Uint8Array;
        expect(sent).toBeInstanceOf(Uint8Array);
        // The very buffer the read gave: no second copy between the Blob and the host. (Compared
        // as a flag: a failure's diff of 55 MB would not fit in the runner's memory.)
        expect(sent.buffer === reads[index], `${cmd} sends the buffer its read gave`).toBe(true);
        expect(sent.byteLength).toBe(size);
        expect(Buffer.compare(Buffer.from(sent.buffer, sent.byteOffset, sent.byteLength), Buffer.from(recorded.buffer))).toBe(0);
      });
    },
  );
});

describe('defaultRecordingTitle', () => {
  // Local times: the title follows the user's clock.
  const local = (y: number, mo: number, d: number, h: number, mi: number) => new Date(y, mo - 1, d, h, mi).toISOString();
  it.each([
    [local(2024, 5, 1, 10, 5), 'Wed May 1 @ 10:05AM'],
    [local(2024, 5, 1, 14, 0), 'Wed May 1 @ 2PM'],
    [local(2024, 5, 1, 0, 0), 'Wed May 1 @ 12AM'],
    [local(2024, 5, 1, 12, 30), 'Wed May 1 @ 12:30PM'],
    [local(2024, 12, 29, 23, 59), 'Sun Dec 29 @ 11:59PM'],
    ['not a time', 'Recording not a time'],
  ])('%s reads %s', (start, title) => {
    expect(defaultRecordingTitle(start)).toBe(title);
  });
});

describe('cloud list entries and details', () => {
  it.each<[string, Record<string, unknown>, Record<string, unknown>, string[]]>([
    ['an empty title', { id: 5, title: '' }, { id: '5', title: 'Untitled meeting' }, []],
    ['prep id as text', { id: 1, title: 'A', prep_id: '17' }, { prepId: 17 }, []],
    ['an empty prep id', { id: 1, prep_id: '' }, {}, ['prepId']],
    ['a null prep id', { id: 1, prep_id: null }, {}, ['prepId']],
    ['an unreadable prep id', { id: 1, prep_id: 'abc' }, {}, ['prepId']],
    ['a padded Canceled status', { id: 1, status: '  Canceled ' }, { canceled: true, morvaStatus: '  Canceled ' }, []],
    ['no status text', { id: 1, status: 4 }, { canceled: false }, ['morvaStatus']],
    ['search fields only when non-empty', { id: 1, snippet: '', matched_text: 'hit' }, { matchedText: 'hit' }, ['snippet']],
    ['the join flag as text', { id: 1, auto_join_scheduled: '1' }, { autoJoinScheduled: true }, []],
  ])('%s', (_, meeting, expected, absent) => {
    const item = toCloudMeetingItem(meeting);
    expect(item).toMatchObject(expected);
    for (const key of absent) expect(item).not.toHaveProperty(key);
  });

  it('builds a detail from the note and its entry', async () => {
    host.handle('api_request', () => ({
      status: 200,
      data: {
        id: 12,
        title: '',
        summary: 'Plain prose summary.',
        participants: [{ id: 1, name: 'Ann', avatar_url: 'https://a' }, 'junk'],
        individual_note: { content: 'mine' },
        hasTranscript: 1,
      },
    }));
    const entry = toCloudMeetingItem({ id: 12, title: '', start_at: '2024-05-01T10:00:00Z', status: 'joined', prep_id: 3 });
    const detail = await new CloudBackend().getMeetingDetail(entry);
    expect(detail).toMatchObject({
      id: '12',
      title: 'Untitled meeting',
      startAt: '2024-05-01T10:00:00Z',
      summary: 'Plain prose summary.',
      actionItems: [],
      hasTranscript: true,
      hasIndividualNote: true,
      isLocal: false,
      prepId: 3,
      canceled: false,
      morvaStatus: 'joined',
      audioClips: [],
      publicShareExpiresAt: null,
    });
    expect(detail.participants).toEqual([{ id: 1, name: 'Ann', email: undefined, role: undefined, self: undefined, avatarUrl: 'https://a' }]);
    expect(detail.score).toBeUndefined();
    expect(detail.digest).toBeUndefined();
  });

  it.each([
    [undefined, {}],
    ['', {}],
    ['{"score": 4, "digest": "d"}', { score: 4, digest: 'd' }],
    ['[1,2]', {}],
    ['not json', { summary: 'not json' }],
    [{ summary: 's' }, { summary: 's' }],
    [42, {}],
  ])('parseSummary(%j)', (value, parsed) => {
    expect(parseSummary(value)).toEqual(parsed);
  });

  it('normalizes action items', () => {
    expect(normalizeActionItems(['do it', '  ', { name: 'Bo', item: 'ship' }, { name: 3, item: 'x' }, { item: ' ' }, 7])).toEqual([
      { item: 'do it' },
      { name: 'Bo', item: 'ship' },
      { item: 'x' },
    ]);
    expect(normalizeActionItems('nope')).toEqual([]);
  });

  it.each([
    ['legacy', { meetingId: '8', transcriptId: null }],
    ['t-1', { meetingId: '8', transcriptId: 't-1' }],
    [undefined, { meetingId: '8', transcriptId: null }],
  ])('audio of transcript %s', async (transcriptId, args) => {
    host.handle('fetch_meeting_audio', () => new ArrayBuffer(2));
    await new CloudBackend().getMeetingAudio(toCloudMeetingItem({ id: 8 }), transcriptId);
    expect(host.argsOf('fetch_meeting_audio')).toEqual([args]);
  });

  it('a missing recording is no audio; other failures pass on', async () => {
    host.fail('fetch_meeting_audio', '404: audio fetch failed');
    expect(await new CloudBackend().getMeetingAudio(toCloudMeetingItem({ id: 8 }))).toBeNull();
    host.fail('fetch_meeting_audio', '500: audio fetch failed');
    await expect(new CloudBackend().getMeetingAudio(toCloudMeetingItem({ id: 8 }))).rejects.toBe('500: audio fetch failed');
  });

  it('lists the meetings of a fortnight around today', async () => {
    host.handle('api_request', () => ({ status: 200, data: { meetings: [{ id: 1, title: 'A', start_at: '2024-05-01T10:00:00Z' }] } }));
    const items = await new CloudBackend().listMeetings();
    expect(items).toEqual([expect.objectContaining({ id: '1', title: 'A' })]);
    const { startDate, endDate } = meetingWindowDates(new Date());
    expect(host.argsOf('api_request')).toEqual([{ method: 'GET', path: `/meetings?start_date=${startDate}&end_date=${endDate}`, body: null }]);
  });

  it.each([
    [new Date(2024, 2, 5, 0, 30), '2024-02-27', '2024-03-12'],
    [new Date(2024, 11, 28, 23, 0), '2024-12-21', '2025-01-04'],
  ])('the window of %s runs from %s to %s', (now, start, end) => {
    expect(meetingWindowDates(now)).toEqual({ startDate: start, endDate: end });
  });
});

describe('local backend', () => {
  const summary = (i: number, title: string) => ({
    id: `2024-05-01T10-${String(i).padStart(2, '0')}-00Z`,
    title,
    createdAt: '2024-05-01T10:00:00Z',
    durationSeconds: 60,
    status: 'done',
    hasAudio: i % 2 === 0,
    hasNote: true,
    hasTranscript: i % 2 === 1,
  });

  it('searches titles without case, at most 50, and not at all for spaces', async () => {
    host.handle('list_local_recordings', () => [...Array.from({ length: 80 }, (_, i) => summary(i, `Weekly Sync ${i}`)), summary(99, 'Other')]);
    const backend = new LocalBackend();
    expect(await backend.searchMeetings('   ')).toEqual([]);
    expect(host.argsOf('list_local_recordings')).toHaveLength(0);
    const found = await backend.searchMeetings(' weekly SYNC ');
    expect(found).toHaveLength(50);
    expect(found[0].title).toBe('Weekly Sync 0');
    expect(found[49].title).toBe('Weekly Sync 49');
  });

  it('reads only the files the entry has; a failed read counts as absent', async () => {
    host.handle('read_recording_file', ({ kind }: { kind: string }) => {
      if (kind === 'note') throw 'read recording file: gone';
      return '---\nx: 1\n---\ntext';
    });
    const entry: LocalMeetingItem = {
      kind: 'local',
      id: 'r',
      title: 'R',
      timestamp: 't',
      durationSeconds: 5,
      status: 'done',
      files: { hasAudio: false, hasNote: true, hasTranscript: true },
    };
    const detail = await new LocalBackend().getMeetingDetail(entry);
    expect(detail).toMatchObject({ id: 'r', isLocal: true, transcript: '---\nx: 1\n---\ntext', hasTranscript: true, startAt: 't' });
    expect(detail.note).toBeUndefined();
    expect(await new LocalBackend().getMeetingAudio(entry)).toBeNull();
    expect(host.argsOf('read_recording_audio')).toHaveLength(0);
    await expect(new LocalBackend().deleteMeetingClip()).rejects.toBe('Deleting individual recordings is not supported for local meetings');
  });
});

describe('status helpers', () => {
  it.each([
    ['cancelled', true],
    [' CANCELED ', true],
    ['canceled!', false],
    [null, false],
    [3, false],
  ])('isCanceledStatus(%j) is %s', (status, canceled) => {
    expect(isCanceledStatus(status)).toBe(canceled);
  });

  const now = Date.parse('2024-05-01T10:00:00Z');
  it.each([
    ['not scheduled', { autoJoinScheduled: false }, null],
    ['cancelled', { autoJoinScheduled: true, status: 'Cancelled' }, null],
    ['done', { autoJoinScheduled: true, status: 'done', startAt: '2024-05-01T09:30:00Z' }, null],
    ['ended', { autoJoinScheduled: true, status: 'joined', startAt: '2024-05-01T09:00:00Z', endAt: '2024-05-01T10:00:00Z' }, null],
    ['started and joined', { autoJoinScheduled: true, status: 'joined', startAt: '2024-05-01T09:30:00Z', endAt: '2024-05-01T10:30:00Z' }, 'joined'],
    ['joined before it started', { autoJoinScheduled: true, status: 'joined', startAt: '2024-05-01T10:30:00Z' }, 'will-join'],
    ['scheduled', { autoJoinScheduled: true, status: 'scheduled', startAt: '2024-05-01T10:30:00Z' }, 'will-join'],
  ])('assistantJoinState: %s', (_, meeting, state) => {
    expect(assistantJoinState(meeting, now)).toBe(state);
  });
});
