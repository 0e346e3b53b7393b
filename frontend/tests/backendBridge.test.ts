import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import {
  api,
  auth,
  getBackend,
  getLocalModelsPrompted,
  getOnboarded,
  local,
  pending,
  pickVaultFolder,
  prompts,
  setBackend,
  setLocalModelsPrompted,
  setOnboarded,
  setVaultDir,
  signedInEvent,
  signInCanceledMessage,
  update,
  windows,
  type Bytes,
} from '@/lib/backendBridge';
import { installFakeHost, removeFakeHost, type FakeHost } from '@/host/testing/fakeHost';

let host: FakeHost;

beforeEach(() => {
  host = installFakeHost('settings');
});

afterEach(() => removeFakeHost());

const meta = { createdAt: '2025-03-01T10:00:00.123Z', endAt: '2025-03-01T10:30:00Z', durationSeconds: 1800 };
const audio = () => new Uint8Array([0xff, 0xfb, 0x90, 0x00]);

describe('command wrappers', () => {
  // What a wrapper makes of its arguments before they reach the host: defaults, nulls for
  // what was left out, conversions. Which keys and kinds each command takes is held
  // against the back end's rows by tests/e2e/page_contract.test.mjs.
  // [call, command, argument object as it reaches the host]; undefined: called without one.
  const cases: [string, () => Promise<unknown>, string, unknown][] = [
    ['api.request without a body', () => api.request('GET', '/meetings'), 'api_request', { method: 'GET', path: '/meetings', body: null }],
    ['api.request with a falsy body', () => api.request('PUT', '/flag', false), 'api_request', { method: 'PUT', path: '/flag', body: false }],
    ['api.fetchMeetingAudio numeric id', () => api.fetchMeetingAudio(42), 'fetch_meeting_audio', { meetingId: '42', transcriptId: null }],
    ['update.check default', () => update.check(), 'update_check', { force: false }],
    [
      'local.finalizeRecording without append',
      () => local.finalizeRecording(audio(), 'T', meta.createdAt, 5),
      'local_finalize_recording',
      { audio: audio(), title: 'T', createdAt: meta.createdAt, durationSeconds: 5, appendTo: null, forceNew: null },
    ],
    ['windows.startRecording plain', () => windows.startRecording({}), 'start_recording_window', {}],
    ['prompts.meetingSwitch.answer', () => prompts.meetingSwitch.answer(false), 'resolve_meeting_switch_prompt', { switch: false }],
    ['prompts.showSilence with a subtitle', () => prompts.showSilence('Standup'), 'show_silence_prompt', { subtitle: 'Standup' }],
    ['prompts.showSilence without one', () => prompts.showSilence(null), 'show_silence_prompt', undefined],
  ];

  it.each(cases)('%s', async (_name, call, cmd, args) => {
    host.handle(cmd, () => null);
    await call();
    expect(host.calls).toHaveLength(1);
    expect(host.calls[0].cmd).toBe(cmd);
    // Strict: a key sent as undefined (which JSON would drop) counts as a difference.
    expect(host.calls[0].args).toStrictEqual(args);
  });

  it('hands the reply back unchanged, raw bytes included', async () => {
    const bytes = new ArrayBuffer(3);
    const report = { status: 'done', hasTranscript: true, hasNote: false, notesStatus: 'pending' };
    host.handle('read_recording_audio', () => bytes).handle('local_recording_status', () => report);
    await expect(local.readRecordingAudio('r1')).resolves.toBe(bytes);
    await expect(local.recordingStatus('r1')).resolves.toBe(report);
  });

  it('rejects with the back end message text', async () => {
    host.fail('set_vault_dir', "Can't change the vault while recording.");
    await expect(setVaultDir('/x')).rejects.toBe("Can't change the vault while recording.");
  });
});

describe('byte arguments', () => {
  it.each([
    ['a Uint8Array', (b: Uint8Array): Bytes => b],
    ['an ArrayBuffer', (b: Uint8Array) => b.buffer as ArrayBuffer],
  ])('travel as a Uint8Array copy of every byte, given %s', async (_kind, wrap) => {
    host.handle('buffer_pending_audio', () => 'p1');
    const recorded = new Uint8Array([1, 2, 250]);

    await pending.bufferAudio(wrap(recorded), meta);
    recorded[0] = 99; // the recorder reusing its buffer

    const sent = (host.calls[0].args as { audio: unknown }).audio;
    expect(sent).toBeInstanceOf(Uint8Array);
    expect([...(sent as Uint8Array)]).toEqual([1, 2, 250]);
  });
});

describe('googleSignIn', () => {
  const signedIn = { success: true, sessionToken: 'tok', error: null };
  const startedFine = { success: null, sessionToken: null, error: null };

  it('listens for the outcome on the current window before starting the sign-in', async () => {
    host.handle('google_sign_in', () => {
      host.send('oauth-result', signedIn, 'settings');
      return startedFine;
    });
    await expect(auth.googleSignIn()).resolves.toEqual(signedIn);
    expect(host.calls.map((c) => c.cmd)).toEqual(['plugin:event|listen', 'google_sign_in', 'plugin:event|unlisten']);
    expect(host.calls[0].args).toMatchObject({ event: 'oauth-result', target: { kind: 'Window', label: 'settings' } });
    expect(host.calls[1].args).toBeUndefined();
  });

  it.each([
    ['success', signedIn],
    ['a failure the back end reports later', { success: null, sessionToken: null, error: 'Sign-in timed out — please try again' }],
    ['a cancelled sign-in', { success: null, sessionToken: null, error: signInCanceledMessage }],
  ])('answers the first outcome event unchanged on %s and stops listening', async (_name, outcome) => {
    host.handle('google_sign_in', () => startedFine);
    const result = auth.googleSignIn();
    await untilSignInStarted();
    host.send('oauth-result', outcome, 'settings');
    host.send('oauth-result', signedIn, 'settings');

    await expect(result).resolves.toStrictEqual(outcome);
    expect(host.listenerCount()).toBe(0);
    expect(host.callbackCount()).toBe(0);
  });

  it('answers an error of the start at once without waiting for an event', async () => {
    host.handle('google_sign_in', () => ({ success: null, sessionToken: null, error: 'API returned 503' }));
    await expect(auth.googleSignIn()).resolves.toStrictEqual({ error: 'API returned 503' });
    expect(host.listenerCount()).toBe(0);
    expect(host.callbackCount()).toBe(0);
  });

  it('rejects with the command failure text and stops listening', async () => {
    host.fail('google_sign_in', 'Command google_sign_in not allowed by ACL');
    await expect(auth.googleSignIn()).rejects.toBe('Command google_sign_in not allowed by ACL');
    expect(host.listenerCount()).toBe(0);
    expect(host.callbackCount()).toBe(0);
  });

  // Lets the pending listen and start calls settle (microtasks only, no timers), so the
  // outcome event is sent while the sign-in waits for it.
  async function untilSignInStarted() {
    for (let i = 0; i < 20 && host.argsOf('google_sign_in').length === 0; i++) await Promise.resolve();
    for (let i = 0; i < 5; i++) await Promise.resolve();
  }
});

describe('settings keys', () => {
  it.each([
    ['local', 'local'],
    ['Local', 'morva'],
    [' local', 'morva'],
    ['local ', 'morva'],
    ['morva', 'morva'],
    [true, 'morva'],
    [null, 'morva'],
    [undefined, 'morva'],
  ])('backend stored as %j selects %s', async (stored, expected) => {
    if (stored !== undefined) host.store().set('backend', stored);
    await expect(getBackend()).resolves.toBe(expected);
  });

  it.each([
    [true, true],
    ['true', false],
    [1, false],
    [false, false],
    [null, false],
    [undefined, false],
  ])('onboarded and localModelsPrompted stored as %j count as %s', async (stored, expected) => {
    if (stored !== undefined) {
      host.store().set('onboarded', stored);
      host.store().set('localModelsPrompted', stored);
    }
    await expect(getOnboarded()).resolves.toBe(expected);
    await expect(getLocalModelsPrompted()).resolves.toBe(expected);
  });

  it('lets a store failure reach the caller', async () => {
    host.fail('plugin:store|load', 'settings store unreadable');
    await expect(getBackend()).rejects.toBe('settings store unreadable');
  });

  it('writes each key to settings.json, opening the store anew with automatic save for every access', async () => {
    await setBackend('local');
    await setOnboarded(true);
    await setLocalModelsPrompted(true);
    await expect(getBackend()).resolves.toBe('local');

    expect(Object.fromEntries(host.store('settings.json'))).toEqual({
      backend: 'local',
      onboarded: true,
      localModelsPrompted: true,
    });
    expect(host.argsOf('plugin:store|load')).toEqual(Array(4).fill({ path: 'settings.json', options: { autoSave: true } }));
  });
});

describe('pickVaultFolder', () => {
  it.each([
    ['/home/me/vault', { directory: true, multiple: false, defaultPath: '/home/me/vault' }],
    [null, { directory: true, multiple: false }],
    [undefined, { directory: true, multiple: false }],
    ['', { directory: true, multiple: false }],
  ])('starts the folder dialog at %j', async (current, options) => {
    await pickVaultFolder(current);
    expect(host.argsOf('plugin:dialog|open')).toStrictEqual([{ options }]);
  });

  it.each([
    ['/home/me/other', '/home/me/other'],
    [null, null],
    [['/a', '/b'], null],
  ])('answers the dialog answer %j as %j and changes nothing', async (answer, expected) => {
    host.dialogAnswer = answer;
    await expect(pickVaultFolder('/home/me/vault')).resolves.toBe(expected);
    expect(host.calls.map((c) => c.cmd)).toEqual(['plugin:dialog|open']);
  });
});

it('names the shared texts', () => {
  expect(signedInEvent).toBe('auth://signed-in');
  expect(signInCanceledMessage).toBe('Sign-in canceled');
});
