import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  emit,
  emitTo,
  errorText,
  getAllWindows,
  getCurrentWindow,
  invoke,
  isInHost,
  isPermissionGranted,
  listen,
  load,
  LogicalPosition,
  notInHostMessage,
  once,
  open,
  openUrl,
  PhysicalPosition,
  requestPermission,
} from '@/host';
import { installFakeHost, removeFakeHost, type FakeHost } from '@/host/testing/fakeHost';

let host: FakeHost;

beforeEach(() => {
  host = installFakeHost('waveform');
});

afterEach(() => {
  removeFakeHost();
  vi.restoreAllMocks();
});

describe('invoke', () => {
  it('hands the argument object to the host unchanged and answers its reply', async () => {
    const args = { id: 'r1', audio: new Uint8Array([1, 2]) };
    host.handle('echo', (sent) => ({ got: sent }));
    await expect(invoke('echo', args)).resolves.toEqual({ got: args });
    expect(host.calls[0].args).toBe(args);
  });

  it.each([
    ['a plain text', 'Version mismatch', 'Version mismatch'],
    ['an Error object', new Error('socket closed'), 'socket closed'],
    ['another value', 42, '42'],
  ])('rejects with the error text when the host fails with %s', async (_kind, failure, text) => {
    host.handle('boom', () => Promise.reject(failure));
    await expect(invoke('boom')).rejects.toBe(text);
  });

  it('fails unknown commands with the host text', async () => {
    await expect(invoke('no_such_command')).rejects.toBe('Command no_such_command not found');
  });
});

describe('errorText', () => {
  class MediaFailure {
    readonly name = 'NotAllowedError';
    constructor(readonly message: string) {}
  }

  it.each([
    ['a host failure', 'Microphone busy', 'Microphone busy', 'Microphone busy'],
    ['an empty host failure', '', '', 'fallback'],
    ['an Error', new Error('socket closed'), 'socket closed', 'socket closed'],
    ['an Error without a message', new Error(''), '', 'fallback'],
    ['an Error subclass', new TypeError('bad input'), 'bad input', 'bad input'],
    ['an error-like object', new MediaFailure('Permission denied'), 'Permission denied', 'Permission denied'],
    ['an object whose message is no text', { message: 404 }, '404', '404'],
    ['an object without a message', { code: 7 }, '[object Object]', 'fallback'],
    ['a number', 42, '42', 'fallback'],
    ['null', null, 'null', 'fallback'],
    ['undefined', undefined, 'undefined', 'fallback'],
  ])('%s reads as its text, or the fallback when it says nothing', (_kind, failure, text, withFallback) => {
    expect(errorText(failure)).toBe(text);
    expect(errorText(failure, 'fallback')).toBe(withFallback);
  });
});

describe('outside the desktop host', () => {
  beforeEach(() => removeFakeHost());

  it('says so and fails every operation with one text', async () => {
    expect(isInHost()).toBe(false);
    await expect(invoke('get_vault_dir')).rejects.toBe(notInHostMessage);
    await expect(listen('x', () => {})).rejects.toBe(notInHostMessage);
    expect(() => getCurrentWindow()).toThrow(notInHostMessage);
  });
});

describe('events', () => {
  it('registers a listener for any sender by default and hands the payload to the handler', async () => {
    const payloads: unknown[] = [];
    await listen('recorder://state', (e) => payloads.push(e.payload));

    expect(host.argsOf('plugin:event|listen')).toEqual([{ event: 'recorder://state', target: { kind: 'Any' }, handler: expect.any(Number) }]);
    host.send('recorder://state', { phase: 'recording' });
    host.send('other', 1);
    expect(payloads).toEqual([{ phase: 'recording' }]);
  });

  it.each([
    ['a Window target', { kind: 'Window', label: 'waveform' } as const],
    ['a label', 'waveform'],
  ])('listens for one window given %s', async (_kind, target) => {
    await listen('oauth-result', () => {}, { target });
    expect(host.argsOf('plugin:event|listen')[0]).toMatchObject({ target: { kind: 'Window', label: 'waveform' } });
  });

  it('stops hearing after unlisten, tells the host once and leaves no callback behind', async () => {
    const handler = vi.fn();
    const unlisten = await listen('tray://stop-recording', handler);
    expect(host.listenerCount('tray://stop-recording')).toBe(1);

    await unlisten();
    await unlisten();
    host.send('tray://stop-recording', null);

    expect(handler).not.toHaveBeenCalled();
    expect(host.listenerCount()).toBe(0);
    expect(host.callbackCount()).toBe(0);
    expect(host.argsOf('plugin:event|unlisten')).toEqual([{ event: 'tray://stop-recording', eventId: expect.any(Number) }]);
  });

  it('does not fail the caller when the host refuses to unlisten', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const unlisten = await listen('x', () => {});
    host.fail('plugin:event|unlisten', 'window closed');
    await expect(unlisten()).resolves.toBeUndefined();
    expect(host.callbackCount()).toBe(0);
  });

  it('rejects with the host text and leaves no callback when listening is refused', async () => {
    host.fail('plugin:event|listen', 'Command plugin:event|listen not allowed by ACL');
    await expect(listen('x', () => {})).rejects.toBe('Command plugin:event|listen not allowed by ACL');
    expect(host.callbackCount()).toBe(0);
  });

  it('once hears only the first event and then stops listening', async () => {
    const handler = vi.fn();
    await once('recording://started', handler);
    host.send('recording://started', { meetingId: 1 });
    host.send('recording://started', { meetingId: 2 });
    await Promise.resolve();

    expect(handler).toHaveBeenCalledTimes(1);
    expect(handler.mock.calls[0][0].payload).toEqual({ meetingId: 1 });
    expect(host.listenerCount()).toBe(0);
  });

  it.each([
    ['emit to every window', () => emit('backend://changed'), { event: 'backend://changed', payload: null }],
    ['emit with a payload', () => emit('recorder://state', { phase: 'closed' }), { event: 'recorder://state', payload: { phase: 'closed' } }],
  ])('%s sends the event and a null payload when there is none', async (_name, send, expected) => {
    await send();
    expect(host.argsOf('plugin:event|emit')).toEqual([expected]);
  });

  it('emitTo addresses one window, whose listeners alone hear it', async () => {
    const heard = vi.fn();
    await listen('ping', heard, { target: 'waveform' });

    await emitTo('settings', 'ping', 1);
    await emitTo({ kind: 'Window', label: 'waveform' }, 'ping', 2);
    await Promise.resolve();

    expect(host.argsOf('plugin:event|emit_to')).toEqual([
      { target: { kind: 'Window', label: 'settings' }, event: 'ping', payload: 1 },
      { target: { kind: 'Window', label: 'waveform' }, event: 'ping', payload: 2 },
    ]);
    expect(heard.mock.calls.map(([e]) => e.payload)).toEqual([2]);
  });
});

describe('current window', () => {
  const position = { Logical: { x: 10, y: 20 } };

  it.each([
    ['close', () => getCurrentWindow().close(), 'plugin:window|close', { label: 'waveform' }],
    ['show', () => getCurrentWindow().show(), 'plugin:window|show', { label: 'waveform' }],
    [
      'setPosition logical',
      () => getCurrentWindow().setPosition(new LogicalPosition(10, 20)),
      'plugin:window|set_position',
      { label: 'waveform', value: position },
    ],
    [
      'setPosition physical',
      () => getCurrentWindow().setPosition(new PhysicalPosition(3, 4)),
      'plugin:window|set_position',
      { label: 'waveform', value: { Physical: { x: 3, y: 4 } } },
    ],
    ['startDragging', () => getCurrentWindow().startDragging(), 'plugin:window|start_dragging', { label: 'waveform' }],
    [
      'setIgnoreCursorEvents',
      () => getCurrentWindow().setIgnoreCursorEvents(true),
      'plugin:window|set_ignore_cursor_events',
      { label: 'waveform', value: true },
    ],
  ])('%s calls the window facility for its own label', async (_name, call, cmd, args) => {
    await call();
    expect(host.calls).toEqual([{ cmd, args }]);
  });

  it('knows its label and lists every window', async () => {
    host.windows = ['main', 'waveform', 'library'];
    expect(getCurrentWindow().label).toBe('waveform');
    await expect(getAllWindows()).resolves.toEqual(['main', 'waveform', 'library']);
  });
});

describe('store', () => {
  it('answers undefined for an absent key and a stored null as null', async () => {
    host.store('settings.json').set('vaultDir', null);
    const store = await load('settings.json', { autoSave: true });
    expect(host.argsOf('plugin:store|load')).toEqual([{ path: 'settings.json', options: { autoSave: true } }]);
    await expect(store.get('missing')).resolves.toBeUndefined();
    await expect(store.get('vaultDir')).resolves.toBeNull();
  });

  it('shares one set of values between handles on the same file', async () => {
    const first = await load('settings.json', { autoSave: true });
    const second = await load('settings.json', { autoSave: true });
    await first.set('recordMicEnabled', false);
    await expect(second.get('recordMicEnabled')).resolves.toBe(false);
    expect(first.rid).toBe(second.rid);
  });
});

describe('dialog, opener and notifications', () => {
  it('opens the dialog with explicit choices and hands its answer back', async () => {
    host.dialogAnswer = '/home/me/notes';
    await expect(open({ directory: true, defaultPath: '/home/me' })).resolves.toBe('/home/me/notes');
    expect(host.argsOf('plugin:dialog|open')).toEqual([{ options: { directory: true, multiple: false, defaultPath: '/home/me' } }]);
  });

  it.each([
    [['https://example.org/x'], { url: 'https://example.org/x' }],
    [['https://example.org/x', 'firefox'], { url: 'https://example.org/x', with: 'firefox' }],
  ])('openUrl%j sends %j', async (args, sent) => {
    await openUrl(...(args as [string, string?]));
    expect(host.argsOf('plugin:opener|open_url')).toEqual([sent]);
  });

  it('asks for the notification permission without arguments', async () => {
    await expect(isPermissionGranted()).resolves.toBe(true);
    await expect(requestPermission()).resolves.toBe('granted');
    expect(host.calls).toEqual([
      { cmd: 'plugin:notification|is_permission_granted', args: undefined },
      { cmd: 'plugin:notification|request_permission', args: undefined },
    ]);
  });
});
