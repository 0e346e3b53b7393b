import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import MeetingPickerView from '@/views/MeetingPickerView.vue';
import { parseDefaultMeetingId } from '@/picker/defaultMeetingId';
import { SettingsHarness } from '../support/settingsHarness';

let h: SettingsHarness;
const now = new Date(2026, 0, 10, 10, 0, 0);
const at = (hour: number, minute: number) => new Date(2026, 0, 10, hour, minute).toISOString();

beforeEach(() => {
  vi.useFakeTimers({ now, toFake: ['Date'] });
  vi.spyOn(console, 'error').mockImplementation(() => {});
  h = new SettingsHarness('meeting-picker');
  h.host.handle('start_recording_window', () => null);
});

afterEach(() => {
  h.unmount();
  window.location.hash = '';
  vi.useRealTimers();
  vi.restoreAllMocks();
});

function serveMeetings(meetings: unknown[] | (() => unknown)) {
  h.host.handle('api_request', (args: { method: string; path: string; body: unknown }) => {
    if (args.method === 'GET' && args.path.startsWith('/meetings?')) {
      if (typeof meetings === 'function') return meetings();
      return { status: 200, data: { meetings } };
    }
    const answer = h.service.get(`${args.method} ${args.path}`);
    if (answer === undefined) return { status: 404, data: { error: 'no route' } };
    return typeof answer === 'function' ? (answer as () => unknown)() : answer;
  });
}

async function show(hash = '#/meeting-picker') {
  window.location.hash = hash;
  await h.mount(MeetingPickerView);
}

const started = () => h.host.argsOf('start_recording_window');
const rowTitles = () => h.$$('.meeting-row .meeting-title').map((e) => e.textContent);

describe('MeetingPickerView', () => {
  it('asks the service for today in local time', async () => {
    serveMeetings([]);
    await show();
    const [args] = h.host.argsOf('api_request') as { path: string }[];
    const query = new URLSearchParams(args.path.split('?')[1]);
    expect(query.get('startDate')).toBe(new Date(2026, 0, 10, 0, 0, 0, 0).toISOString());
    expect(query.get('endDate')).toBe(new Date(2026, 0, 10, 23, 59, 59, 999).toISOString());
  });

  it('with no meetings and no default opens the form, focused, without Cancel; Escape does nothing', async () => {
    serveMeetings([]);
    await show();
    expect(h.text('.title')).toBe('New meeting');
    const input = h.$('.title-input') as HTMLInputElement;
    expect(document.activeElement).toBe(input);
    expect(h.button('Cancel')).toBeUndefined();
    await h.key(input, 'Escape');
    expect(h.$('.title-input')).not.toBeNull();
  });

  it.each([
    ['a meeting starting in 5 minutes', [{ id: 1, title: 'Soon', start_at: at(10, 5) }], 'Happening now', ['Soon']],
    [
      'two current meetings',
      [
        { id: 1, title: 'A', start_at: at(9, 30) },
        { id: 2, title: 'B', start_at: at(9, 50) },
      ],
      'Happening now',
      ['B'],
    ],
    ['a later meeting only', [{ id: 3, title: 'Later', start_at: at(14, 0) }], 'Up next', ['Later']],
    ['meetings all over', [{ id: 4, title: 'Old', start_at: at(8, 59) }], 'No meeting happening now', []],
  ])('proposes for %s', async (_name, meetings, label, titles) => {
    serveMeetings(meetings);
    await show();
    expect(h.text('.title')).toBe('Select a meeting');
    expect(h.text('.section-label')).toBe(label);
    expect(rowTitles()).toEqual(titles);
    await h.press('View all ▾');
    expect(rowTitles()).toEqual(meetings.map((m) => m.title));
    expect(h.button('View less ▴')).toBeDefined();
  });

  it('shows an untitled meeting and its local start time', async () => {
    serveMeetings([{ id: 1, title: null, start_at: at(10, 5) }]);
    await show();
    expect(h.text('.meeting-title')).toBe('Untitled meeting');
    expect(h.text('.meeting-time')).toBe(new Date(at(10, 5)).toLocaleTimeString(undefined, { hour: 'numeric', minute: '2-digit' }));
  });

  it.each(['0', '012', '-5', '1e3', '9007199254740992'])('a defaultMeetingId of %s counts as none', (value) => {
    expect(parseDefaultMeetingId(`#/meeting-picker?defaultMeetingId=${value}`)).toBeNull();
  });

  it('reads a valid defaultMeetingId', () => {
    expect(parseDefaultMeetingId('#/meeting-picker?defaultMeetingId=9007199254740991')).toBe(9007199254740991);
  });

  it("a default meeting in today's list is offered to continue", async () => {
    serveMeetings([
      { id: 1, title: 'Now', start_at: at(10, 0) },
      { id: 7, title: 'Default', start_at: at(8, 0) },
    ]);
    await show('#/meeting-picker?defaultMeetingId=7');
    expect(h.text('.section-label')).toBe('Continue meeting');
    expect(rowTitles()).toEqual(['Default']);
  });

  it('a default meeting not listed is fetched by its notes, also when the list fails', async () => {
    serveMeetings(() => ({ status: 500, data: null }));
    h.service.set('GET /meeting-notes/7', { status: 200, data: { title: 'From notes', start_at: at(8, 0) } });
    await show('#/meeting-picker?defaultMeetingId=7');
    expect(rowTitles()).toEqual(['From notes']);
    await h.click('.meeting-row');
    expect(started()).toEqual([{ meetingId: 7 }]);
  });

  it('a failed list without a default says so and keeps the new meeting', async () => {
    serveMeetings(() => {
      throw 'connection refused';
    });
    await show();
    expect(h.text('.state-row')).toBe('!Could not load meetings.');
    expect(h.button('Record a new meeting')).toBeDefined();
  });

  it.each([
    ['"1"', '1'],
    ['true', true],
    ['2', 2],
  ])('a meeting with auto_join_scheduled %s asks before recording', async (_name, flag) => {
    serveMeetings([{ id: 5, title: 'Booked', start_at: at(10, 0), auto_join_scheduled: flag }]);
    await show();
    await h.click('.meeting-row');
    expect(h.text('#qir-confirm-title')).toBe('Qir is joining this meeting');
    await h.press('Cancel');
    expect(started()).toEqual([]);
    await h.click('.meeting-row');
    await h.click('.qir-confirm');
    expect(started()).toEqual([]);
    await h.click('.meeting-row');
    await h.press('Record anyway');
    expect(started()).toEqual([{ meetingId: 5 }]);
  });

  it('a start in flight disables the rows; a refusal brings them back without a message', async () => {
    let refuse!: (text: string) => void;
    h.host.handle('start_recording_window', () => new Promise((_, reject) => (refuse = reject)));
    serveMeetings([{ id: 5, title: 'Now', start_at: at(10, 0), auto_join_scheduled: false }]);
    await show();
    await h.click('.meeting-row');
    expect(h.text('.start-status')).toBe('Starting recording…');
    expect((h.$('.meeting-row') as HTMLButtonElement).disabled).toBe(true);
    await h.click('.meeting-row');
    expect(started()).toHaveLength(1);
    refuse('sign-in required');
    await h.settle();
    expect((h.$('.meeting-row') as HTMLButtonElement).disabled).toBe(false);
    expect(h.$('.start-status')).toBeNull();
    expect(console.error).toHaveBeenCalledWith('Failed to start recording window:', 'sign-in required');
  });

  it.each([
    ['a white-space title', '   ', { status: 201, data: { id: 42 } }, null, { meetingId: 42 }, undefined],
    ['a titled meeting', ' Standup ', { status: 200, data: { meeting: { id: '43' } } }, null, { meetingId: 43 }, 'Standup'],
    ['a refused create', 'x', { status: 500, data: { error: 'quota reached' } }, 'quota reached', undefined, 'x'],
    ['no meeting id', 'x', { status: 200, data: { id: 1.5 } }, 'Server did not return a meeting id', undefined, 'x'],
    [
      'a transport failure',
      'x',
      () => {
        throw 'Empty reply from server';
      },
      'Could not start the meeting.',
      undefined,
      'x',
    ],
  ])('starting a new meeting with %s', async (_name, title, reply, error, start, sentTitle) => {
    serveMeetings([{ id: 1, title: 'Now', start_at: at(10, 0) }]);
    h.service.set('POST /meeting-notes/audio', reply);
    await show();
    await h.press('Record a new meeting');
    const input = h.$('.title-input') as HTMLInputElement;
    expect(document.activeElement).toBe(input);
    input.value = title;
    input.dispatchEvent(new Event('input'));
    await h.key(input, 'Enter');
    const body = (h.host.argsOf('api_request') as { path: string; body: { title?: string } }[]).find((a) => a.path === '/meeting-notes/audio')!.body;
    expect(body.title).toBe(sentTitle);
    expect(started()).toEqual(start ? [start] : []);
    expect(h.$('.create-error')?.textContent ?? null).toBe(error);
  });

  it('a refused recorder after the meeting was made shows the plain fallback', async () => {
    serveMeetings([]);
    h.service.set('POST /meeting-notes/audio', { status: 201, data: { id: 42 } });
    h.host.fail('start_recording_window', 'sign-in required');
    await show();
    await h.press('Start recording');
    expect(h.text('.create-error')).toBe('Could not start the meeting.');
  });

  it('"Cancel" closes the form and clears it when meetings are listed', async () => {
    serveMeetings([{ id: 1, title: 'Now', start_at: at(10, 0) }]);
    await show();
    await h.press('Record a new meeting');
    const input = h.$('.title-input') as HTMLInputElement;
    input.value = 'draft';
    input.dispatchEvent(new Event('input'));
    await h.key(input, 'Escape');
    expect(h.$('.title-input')).toBeNull();
    await h.press('Record a new meeting');
    expect((h.$('.title-input') as HTMLInputElement).value).toBe('');
  });
});
