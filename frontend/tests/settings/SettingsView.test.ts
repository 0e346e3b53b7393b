import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import SettingsView from '@/views/SettingsView.vue';
import { SettingsHarness } from '../support/settingsHarness';

let h: SettingsHarness;

beforeEach(() => {
  vi.spyOn(console, 'error').mockImplementation(() => {});
  h = new SettingsHarness();
});

afterEach(() => {
  h.unmount();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const sectionTitles = () => h.$$('.section-title').map((e) => e.textContent);
const rowStatus = (row: 'stt' | 'llm') => h.text(`[data-test="model-${row}"] .model-status, [data-test="model-${row}"] .model-ready`);
const rowButton = (row: 'stt' | 'llm') => h.$(`[data-test="model-${row}"] button`) as HTMLButtonElement;
const logged = () => (console.error as unknown as { mock: { calls: unknown[][] } }).mock.calls.map((c) => c[0]);

async function chooseLocal() {
  await h.click('.backend-trigger');
  h.$$('.backend-option')[1].dispatchEvent(new MouseEvent('mousedown', { bubbles: true, cancelable: true }));
  await h.settle();
}

describe('SettingsView frame', () => {
  it('shows the cloud back end with its sections in order', async () => {
    await h.mount(SettingsView);
    expect(h.text('.title')).toBe('Settings');
    expect(h.text('.backend-trigger')).toBe('Morva');
    expect(sectionTitles()).toEqual(['Account', 'Recording', 'Notifications', 'About']);
    expect(h.text('.version-text')).toBe('vorn 0.18.2');
    expect(h.text('[data-test="update-status"]')).toBe("You haven't checked yet.");
  });

  it('shows the models and the vault on the local back end', async () => {
    h.host.store().set('backend', 'local');
    await h.mount(SettingsView);
    expect(sectionTitles()).toEqual(['On-device models', 'Recording', 'Notifications', 'About']);
    expect(rowStatus('stt')).toBe('Not downloaded');
    expect(h.text('[data-test="vault-path"]')).toBe('/home/user/vault');
  });

  it('runs its two mount sequences side by side', async () => {
    await h.mount(SettingsView);
    const order = h.host.calls.map((c) => c.cmd).filter((cmd) => !cmd.startsWith('plugin:store'));
    // The second sequence asks for the windows before the first has got past its opening steps.
    expect(order.indexOf('plugin:window|get_all_windows')).toBeLessThan(order.indexOf('check_session'));
    expect(order.filter((cmd) => cmd !== 'plugin:window|get_all_windows' && cmd !== 'plugin:event|listen')).toEqual([
      'platform_capabilities',
      'check_session',
      'auto_record_supported',
      'update_get_state',
      'get_vault_dir',
    ]);
  });

  it.each([
    ['update_get_state', 'Failed to load update state'],
    ['check_session', 'Failed to refresh signed-in account'],
    ['get_vault_dir', 'Failed to read vault dir'],
  ])('a failing %s step does not stop the later subscriptions', async (cmd, log) => {
    h.host.fail(cmd, 'boom');
    h.host.store().set('backend', 'local');
    await h.mount(SettingsView);
    expect(logged()).toContain(log);
    expect(h.host.send('tray://show-model-prompt', null)).toBe(1);
    expect(h.host.listenerCount('recording://state')).toBe(1);
  });

  it('a failed capability load keeps the defaults and explains it on the sign-in card', async () => {
    h.host.fail('platform_capabilities', 'no');
    await h.mount(SettingsView);
    expect(logged()).toContain('Failed to load platform capabilities');
    expect(h.text('.sign-in-container .error')).toBe('Platform features are unavailable. Restart vorn and try again.');
    expect(h.text('.notif-status--err')).toBe('System audio capture is not available on this platform yet.');
  });

  it('stops hearing everything when unmounted', async () => {
    await h.mount(SettingsView);
    expect(h.host.listenerCount()).toBeGreaterThan(0);
    h.unmount();
    await h.settle();
    expect(h.host.listenerCount()).toBe(0);
  });
});

describe('choosing a back end', () => {
  it('first local choice without models asks, then downloads both with progress', async () => {
    await h.mount(SettingsView);
    await chooseLocal();
    expect(h.host.store().get('backend')).toBe('local');
    expect(h.text('#download-confirm-title')).toBe('Download on-device models?');
    expect(h.text('.download-confirm__body')).toBe(
      'Local transcription needs the speech and language models (~750\u00a0MB). They download once and run entirely on your device.',
    );
    expect(h.emittedNames()).toEqual(['backend://changed', 'meeting-notifications-sync']);
    await h.press('Download');
    expect(h.host.store().get('localModelsPrompted')).toBe(true);
    expect([...h.downloads.keys()].sort()).toEqual(['download_local_llm', 'download_local_stt']);
    expect([rowStatus('stt'), rowStatus('llm')]).toEqual(['Starting…', 'Starting…']);
    expect([rowButton('stt').textContent?.trim(), rowButton('stt').disabled]).toEqual(['Downloading', true]);
    expect(rowButton('llm').disabled).toBe(true);

    for (const [progress, shown] of [
      [0.5, '50%'],
      [0.004, '0%'],
      [0.125, '13%'],
      [1, '100%'],
    ] as const) {
      h.host.send('model://stt/progress', progress);
      await h.settle();
      expect(rowStatus('stt')).toBe(shown);
    }
    h.host.send('model://llm/progress', -1);
    await h.settle();
    expect(rowStatus('llm')).toBe('Starting…');

    h.modelStatus = { state: 'ready', version: '1', llmReady: false };
    h.finishDownload('download_local_stt');
    await h.settle();
    expect(rowStatus('stt')).toBe('✓');
    expect(rowButton('stt').textContent?.trim()).toBe('Installed');
    h.finishDownload('download_local_llm', 'checksum mismatch');
    await h.settle();
    expect(rowStatus('llm')).toBe('Download failed');
    expect(logged()).toContain('LLM model download failed');
    expect(rowButton('llm').disabled).toBe(false);
  });

  it('a failed download shows the back end\'s reason beside "Download failed" until the next try', async () => {
    h.host.store().set('localModelsPrompted', true);
    await h.mount(SettingsView);
    await chooseLocal();
    const reason = 'GET https://models.example/stt.tar: Could not resolve host models.example';
    const shownReason = (row: 'stt' | 'llm') => h.$(`[data-test="model-${row}"] [data-test="model-error"]`);
    h.finishDownload('download_local_stt', reason);
    h.finishDownload('download_local_llm', '');
    await h.settle();
    expect([rowStatus('stt'), rowStatus('llm')]).toEqual(['Download failed', 'Download failed']);
    expect(shownReason('stt')?.textContent).toBe(reason);
    expect(shownReason('stt')?.getAttribute('title')).toBe(reason);
    // A failure without a text keeps the bare status.
    expect(shownReason('llm')).toBeNull();

    await h.click('[data-test="model-stt"] button');
    expect(rowStatus('stt')).toBe('Starting…');
    expect(shownReason('stt')).toBeNull();
    h.finishDownload('download_local_stt', new Error('checksum mismatch'));
    await h.settle();
    expect(shownReason('stt')?.textContent).toBe('checksum mismatch');
  });

  it.each([
    ['confirmed once before', { prompted: true, state: 'not_downloaded', llmReady: false }, ['download_local_llm', 'download_local_stt']],
    ['speech ready, language missing', { prompted: false, state: 'ready', llmReady: false }, ['download_local_llm']],
    ['both ready', { prompted: false, state: 'ready', llmReady: true }, []],
  ])('local choice, %s: no dialog, starts %j', async (_name, setup, started) => {
    if (setup.prompted) h.host.store().set('localModelsPrompted', true);
    h.modelStatus = { state: setup.state, version: null, llmReady: setup.llmReady };
    await h.mount(SettingsView);
    await chooseLocal();
    expect(h.$('.download-confirm')).toBeNull();
    expect([...h.downloads.keys()].sort()).toEqual(started);
  });

  it('on a platform without the local back end shows both rows unsupported and starts nothing', async () => {
    h.host.handle('platform_capabilities', () => ({ ...capabilitiesWithoutLocal() }));
    await h.mount(SettingsView);
    await chooseLocal();
    expect(h.$('.download-confirm')).toBeNull();
    expect([rowStatus('stt'), rowStatus('llm')]).toEqual(['Unsupported on this platform', 'Unsupported on this platform']);
    expect([rowButton('stt').disabled, rowButton('llm').disabled]).toEqual([true, true]);
    expect(h.downloads.size).toBe(0);
    expect(h.host.argsOf('local_model_status')).toHaveLength(0);
  });

  it('"Cancel" in the dialog returns to the cloud and tells the other windows', async () => {
    await h.mount(SettingsView);
    await chooseLocal();
    await h.press('Cancel');
    expect(h.$('.download-confirm')).toBeNull();
    expect(h.text('.backend-trigger')).toBe('Morva');
    expect(h.host.store().get('backend')).toBe('morva');
    expect(h.emittedNames()).toEqual(['backend://changed', 'meeting-notifications-sync', 'backend://changed', 'meeting-notifications-sync']);
    expect(h.downloads.size).toBe(0);
  });

  it('choosing the current option closes the list and changes nothing', async () => {
    await h.mount(SettingsView);
    await h.click('.backend-trigger');
    h.$$('.backend-option')[0].dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
    await h.settle();
    expect(h.$('#backend-listbox')).toBeNull();
    expect(h.emittedNames()).toEqual([]);
    expect(h.host.store().has('backend')).toBe(false);
  });

  it('a failed save keeps the new choice shown and broadcasts nothing', async () => {
    h.failStoreWrites('backend');
    await h.mount(SettingsView);
    await chooseLocal();
    expect(h.text('.backend-trigger')).toBe('Local');
    expect(h.emittedNames()).toEqual([]);
    expect(h.$('.download-confirm')).toBeNull();
  });

  it('a download running while the cloud is chosen again goes on and shows when local is back', async () => {
    h.host.store().set('localModelsPrompted', true);
    await h.mount(SettingsView);
    await chooseLocal();
    await h.click('.backend-trigger');
    h.$$('.backend-option')[0].dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
    await h.settle();
    expect(h.$('[data-test="models-section"]')).toBeNull();
    h.host.send('model://stt/progress', 0.4);
    await chooseLocal();
    expect(rowStatus('stt')).toBe('40%');
  });
});

function capabilitiesWithoutLocal() {
  return {
    os: 'linux',
    localBackend: { supported: false, engine: null },
    systemAudio: { supported: true, settingsUrl: 'settings:sound' },
    autoRecord: { supported: true },
    nativeShare: { supported: false },
    notificationSettingsUrl: null,
    microphoneSettingsUrl: 'settings:microphone',
  };
}

describe('the back-end list by keyboard', () => {
  const focusedOption = () => h.$$('.backend-option').indexOf(document.activeElement as HTMLElement);

  it.each([
    ['ArrowUp', 1],
    ['ArrowDown', 0],
  ])('%s on the closed button opens the list on option %i', async (key, index) => {
    await h.mount(SettingsView);
    await h.key(h.$('.backend-trigger')!, key);
    expect(h.$('.backend-trigger')!.getAttribute('aria-expanded')).toBe('true');
    expect(focusedOption()).toBe(index);
  });

  it('wraps around, jumps with Home and End, closes with Escape and chooses with Enter', async () => {
    await h.mount(SettingsView);
    await h.key(h.$('.backend-trigger')!, 'ArrowUp');
    await h.key(document.activeElement!, 'ArrowDown');
    expect(focusedOption()).toBe(0);
    await h.key(document.activeElement!, 'ArrowUp');
    expect(focusedOption()).toBe(1);
    await h.key(document.activeElement!, 'Home');
    expect(focusedOption()).toBe(0);
    await h.key(document.activeElement!, 'End');
    expect(focusedOption()).toBe(1);
    await h.key(document.activeElement!, 'Escape');
    expect(h.$('#backend-listbox')).toBeNull();
    expect(document.activeElement).toBe(h.$('.backend-trigger'));
    await h.key(h.$('.backend-trigger')!, 'ArrowUp');
    await h.key(document.activeElement!, 'Enter');
    expect(h.$('#backend-listbox')).toBeNull();
    expect(h.host.store().get('backend')).toBe('local');
  });

  // The list marks the option the keyboard focused; a click with the pointer marks none.
  const ringed = () => h.$$('.backend-option--focus').map((o) => o.textContent?.trim());
  it.each<[string, () => Promise<void>, string[]]>([
    ['a click on the button', () => h.pointerClick('.backend-trigger'), []],
    ['Enter or Space on the button (a click without a press)', () => h.click('.backend-trigger'), ['Morva']],
    ['ArrowUp on the button', () => h.key(h.$('.backend-trigger')!, 'ArrowUp'), ['Local']],
    [
      'ArrowUp, then ArrowDown',
      async () => {
        await h.key(h.$('.backend-trigger')!, 'ArrowUp');
        await h.key(document.activeElement!, 'ArrowDown');
      },
      ['Morva'],
    ],
    [
      'a click, then ArrowDown',
      async () => {
        await h.pointerClick('.backend-trigger');
        await h.key(document.activeElement!, 'ArrowDown');
      },
      ['Local'],
    ],
  ])('after %s the focus ring is on %j', async (_, act, expected) => {
    await h.mount(SettingsView);
    await act();
    expect(ringed()).toEqual(expected);
    if (expected.length) expect(document.activeElement?.textContent?.trim()).toBe(expected[0]);
  });

  it('carries the listbox roles', async () => {
    await h.mount(SettingsView);
    await h.pointerClick('.backend-trigger');
    const list = h.$('#backend-listbox')!;
    expect([list.getAttribute('role'), list.getAttribute('aria-labelledby')]).toEqual(['listbox', 'backend-label']);
    expect(h.$$('.backend-option').map((o) => [o.textContent?.trim(), o.getAttribute('aria-selected'), o.className])).toEqual([
      ['Morva', 'true', 'backend-option backend-option--active'],
      ['Local', 'false', 'backend-option'],
    ]);
    expect(focusedOption()).toBe(0);
  });
});

describe('while a recorder is open', () => {
  it('closes the list and disables the back-end and vault changes until the recorder ends', async () => {
    h.host.store().set('backend', 'local');
    await h.mount(SettingsView);
    await h.click('.backend-trigger');
    expect(h.$('#backend-listbox')).not.toBeNull();
    h.host.send('recording://state', true);
    await h.settle();
    expect(h.$('#backend-listbox')).toBeNull();
    expect((h.$('.backend-trigger') as HTMLButtonElement).disabled).toBe(true);
    expect((h.$('[data-test="change-vault"]') as HTMLButtonElement).disabled).toBe(true);
    expect(h.text('.setting-hint')).toBe("Backend can't be changed while recording.");
    h.host.send('recording://state', false);
    await h.settle();
    expect((h.$('.backend-trigger') as HTMLButtonElement).disabled).toBe(false);
  });

  it('is found again each time the window gains focus', async () => {
    h.host.windows = ['main', 'settings', 'waveform'];
    await h.mount(SettingsView);
    expect((h.$('.backend-trigger') as HTMLButtonElement).disabled).toBe(true);
    h.host.windows = ['main', 'settings'];
    window.dispatchEvent(new Event('focus'));
    await h.settle();
    expect((h.$('.backend-trigger') as HTMLButtonElement).disabled).toBe(false);
    h.unmount();
    const asked = h.host.argsOf('plugin:window|get_all_windows').length;
    window.dispatchEvent(new Event('focus'));
    await h.settle();
    expect(h.host.argsOf('plugin:window|get_all_windows')).toHaveLength(asked);
  });
});

describe('the model prompt and the vault', () => {
  it("the back end's model prompt shows the banner and downloads without asking", async () => {
    h.host.store().set('backend', 'local');
    await h.mount(SettingsView);
    h.host.send('tray://show-model-prompt', null);
    await h.settle();
    expect(h.text('.signin-banner')).toBe('Both on-device models must finish downloading before you can record.');
    expect(h.$('.download-confirm')).toBeNull();
    expect(h.downloads.size).toBe(2);
    h.modelStatus = { state: 'ready', version: '1', llmReady: true };
    h.finishDownload('download_local_stt');
    h.finishDownload('download_local_llm');
    await h.settle();
    expect(h.$('.signin-banner')).toBeNull();
  });

  it.each([
    ['/a/b/c/d/e/f/g/h/i/j', '/a/b/c/d/e/f/g/h/i/j'],
    ['/a/b/c/d/e/f/g/h/i/jk', '.../c/d/e/f/g/h/i/jk'],
  ])('shows %s as %s with the whole path as its tooltip', async (path, shown) => {
    h.host.handle('get_vault_dir', () => path);
    h.host.store().set('backend', 'local');
    await h.mount(SettingsView);
    expect(h.text('[data-test="vault-path"]')).toBe(shown);
    expect(h.$('[data-test="vault-path"]')!.title).toBe(path);
  });

  it('changes the folder, ignores the same folder, and shows a refusal then reads the folder again', async () => {
    h.host.store().set('backend', 'local');
    await h.mount(SettingsView);
    h.host.dialogAnswer = '/home/user/vault';
    await h.click('[data-test="change-vault"]');
    expect(h.host.argsOf('plugin:dialog|open')).toEqual([{ options: { directory: true, multiple: false, defaultPath: '/home/user/vault' } }]);
    expect(h.host.argsOf('set_vault_dir')).toHaveLength(0);

    h.host.dialogAnswer = '/srv/notes';
    await h.click('[data-test="change-vault"]');
    expect(h.host.argsOf('set_vault_dir')).toEqual([{ path: '/srv/notes' }]);
    expect(h.text('[data-test="vault-path"]')).toBe('/srv/notes');

    h.host.fail('set_vault_dir', "Can't change the vault while recording.");
    h.host.dialogAnswer = '/srv/other';
    const reads = h.host.argsOf('get_vault_dir').length;
    await h.click('[data-test="change-vault"]');
    expect(h.text('.vault-error')).toBe("Can't change the vault while recording.");
    expect(h.host.argsOf('get_vault_dir')).toHaveLength(reads + 1);
    expect(h.text('[data-test="vault-path"]')).toBe('/home/user/vault');
  });
});

describe('account', () => {
  const signedIn = () => {
    h.host.handle('check_session', () => ({ sessionToken: 't' }));
  };

  it.each([
    ['Ada Lovelace', 'ada@example.com', 'AD'],
    ['', 'zed@example.com', 'ZE'],
    ['', '', '?'],
  ])('name %j, address %j shows the initials %s', async (name, email, initials) => {
    signedIn();
    h.service.set('GET /auth/me', { status: 200, data: { full_name: name, email } });
    await h.mount(SettingsView);
    expect(h.text('span.avatar')).toBe(initials);
    expect(h.text('.account-name')).toBe(name);
    expect(h.button('Sign Out')).toBeDefined();
  });

  it('a profile answer of 401 without a name empties the name', async () => {
    signedIn();
    h.service.set('GET /auth/me', { status: 401, data: { error: 'unauthorized' } });
    await h.mount(SettingsView);
    expect([h.text('.account-name'), h.text('.account-email'), h.text('span.avatar')]).toEqual(['', '', '?']);
  });

  it('signs in through the browser, loads the profile and tells the main window', async () => {
    h.host.handle('google_sign_in', () => {
      queueMicrotask(() => h.host.send('oauth-result', { success: true, sessionToken: 's', error: null }, 'settings'));
      return null;
    });
    h.service.set('GET /auth/me', { status: 200, data: { full_name: 'Grace Hopper', email: 'grace@example.com' } });
    await h.mount(SettingsView);
    h.host.send('tray://show-sign-in-prompt', null);
    await h.settle();
    expect(h.text('.signin-banner')).toBe('Please sign in to start recording.');
    await h.click('.google-btn');
    expect(h.text('.account-name')).toBe('Grace Hopper');
    expect(h.$('.signin-banner')).toBeNull();
    expect(h.emittedNames()).toEqual(['meeting-notifications-sync']);
    // The same prompt while signed in shows no banner.
    h.host.send('tray://show-sign-in-prompt', null);
    await h.settle();
    expect(h.$('.signin-banner')).toBeNull();
  });

  it.each([
    ['a cancellation', 'Sign-in canceled', undefined],
    ['a time-out', 'Sign-in timed out — please try again', 'Sign-in timed out — please try again'],
  ])('%s returns the button with the right error line', async (_name, error, shown) => {
    let finish!: () => void;
    h.host.handle('google_sign_in', () => {
      finish = () => h.host.send('oauth-result', { success: false, sessionToken: null, error }, 'settings');
      return null;
    });
    await h.mount(SettingsView);
    await h.click('.google-btn');
    expect(h.text('.google-btn')).toBe('Continue in your browser…');
    expect((h.$('.google-btn') as HTMLButtonElement).disabled).toBe(true);
    await h.press('Cancel');
    expect(h.host.argsOf('cancel_google_sign_in')).toHaveLength(1);
    finish();
    await h.settle();
    expect(h.text('.google-btn')).toBe('Sign in with Google');
    expect(h.text('.sign-in-container .error')).toBe(shown);
  });

  it('signing out clears the profile; a failed sign-out changes nothing', async () => {
    signedIn();
    h.service.set('GET /auth/me', { status: 200, data: { full_name: 'Ada', email: 'a@x' } });
    await h.mount(SettingsView);
    h.host.fail('sign_out', 'locked');
    await h.press('Sign Out');
    expect(h.text('.account-name')).toBe('Ada');
    expect(h.emittedNames()).toEqual([]);
    h.host.handle('sign_out', () => null);
    await h.press('Sign Out');
    expect(h.$('.account-info')).toBeNull();
    expect(h.text('.google-btn')).toBe('Sign in with Google');
    expect(h.emittedNames()).toEqual(['meeting-notifications-sync']);
  });

  it('refreshes on a sign-in in another window, and the banner survives a switch to local', async () => {
    await h.mount(SettingsView);
    h.host.send('tray://show-sign-in-prompt', null);
    await h.settle();
    await chooseLocal();
    expect(h.$('[data-test="account-section"]')).toBeNull();
    expect(h.text('.signin-banner')).toBe('Please sign in to start recording.');
    signedIn();
    h.host.send('auth://signed-in', null);
    await h.settle();
    expect(h.$('.signin-banner')).toBeNull();
  });
});

describe('recording and notification switches', () => {
  it('turning the microphone on without an input says so, opens its settings page and stays on', async () => {
    h.host.store().set('recordMicEnabled', false);
    await h.mount(SettingsView);
    expect(h.checked('Microphone')).toBe(false);
    await h.flip('Microphone');
    expect(h.checked('Microphone')).toBe(true);
    expect(h.text('.notif-status--err')).toBe('Permission not granted');
    expect(h.host.argsOf('plugin:opener|open_url')).toEqual([{ url: 'settings:microphone' }]);
    expect(h.host.store().get('recordMicEnabled')).toBe(true);
    await h.flip('Microphone');
    expect(h.$('.notif-status')).toBeNull();
  });

  it('system audio granted shows the ok box', async () => {
    h.host.store().set('recordSystemAudioEnabled', false);
    h.host.store().set('recordMicEnabled', true);
    await h.mount(SettingsView);
    await h.flip('System Audio');
    expect(h.text('.notif-status--ok')).toBe('Permission granted');
  });

  it('without system audio or auto-record the switches are disabled and say why', async () => {
    h.host.handle('platform_capabilities', () => ({ ...capabilitiesWithoutLocal(), systemAudio: { supported: false, settingsUrl: null } }));
    h.host.handle('auto_record_supported', () => false);
    await h.mount(SettingsView);
    expect((h.$('input[aria-label="System Audio"]') as HTMLInputElement).disabled).toBe(true);
    expect((h.$('input[aria-label="Auto-record meetings"]') as HTMLInputElement).disabled).toBe(true);
    expect(h.$$('.notif-status--err').map((e) => e.textContent?.trim())).toEqual([
      'System audio capture is not available on this platform yet.',
      'Auto-record is not available on this platform.',
    ]);
  });

  it.each([
    ['Silence detection', 'silenceDetectionEnabled', []],
    ['Auto-record meetings', 'autoRecordEnabled', ['auto-record-sync']],
  ])('%s writes its key and turns back without a message when the write fails', async (label, key, events) => {
    await h.mount(SettingsView);
    await h.flip(label);
    expect([h.checked(label), h.host.store().get(key)]).toEqual([false, false]);
    expect(h.emittedNames()).toEqual(events);
    h.failStoreWrites(key);
    await h.flip(label);
    expect(h.checked(label)).toBe(false);
    expect(h.$('.notif-status')).toBeNull();
  });

  it('the meeting stop reminder is labelled by its row and stored', async () => {
    await h.mount(SettingsView);
    const input = h.$('input[aria-labelledby="meeting-end-reminder-label"]') as HTMLInputElement;
    expect(h.text('#meeting-end-reminder-label')).toBe('Meeting stop reminder');
    input.checked = false;
    input.dispatchEvent(new Event('change'));
    await h.settle();
    expect(h.host.store().get('meetingEndReminderEnabled')).toBe(false);
  });

  it.each([
    ['granted', true, 'Permission granted', []],
    ['refused', false, 'Permission not granted', [{ url: 'settings:notifications' }]],
  ])('meeting preps turned on with the permission %s', async (_name, granted, shown, opened) => {
    h.host.store().set('meetingNotificationsEnabled', false);
    h.host.handle('plugin:notification|is_permission_granted', () => granted);
    h.host.handle('plugin:notification|request_permission', () => (granted ? 'granted' : 'denied'));
    await h.mount(SettingsView);
    await h.flip('Meeting preps');
    expect(h.text('[data-test="notifications-section"] .notif-status')).toBe(shown);
    expect(h.host.argsOf('plugin:opener|open_url')).toEqual(opened);
    expect(h.host.store().get('meetingNotificationsEnabled')).toBe(true);
    expect(h.emittedNames()).toEqual(['meeting-notifications-sync']);
  });
});

describe('updates', () => {
  const now = Date.parse('2026-01-10T12:00:00Z');
  const state = (over: Record<string, unknown>) => () => ({
    last_check_unix: null,
    latest_known: null,
    auto_check_enabled: true,
    skipped_version: null,
    snoozed_until_unix: null,
    ...over,
  });

  it.each([
    [{ last_check_unix: now / 1000 - 59 }, "You're up to date. Last checked: just now", 'status-ok', 'Check for Updates'],
    [{ last_check_unix: now / 1000 - 3599 }, "You're up to date. Last checked: 59m ago", 'status-ok', 'Check for Updates'],
    [{ last_check_unix: now / 1000 - 7200 }, "You're up to date. Last checked: 2h ago", 'status-ok', 'Check for Updates'],
    [{ last_check_unix: now / 1000 - 86400 }, "You're up to date. Last checked: 1d ago", 'status-ok', 'Check for Updates'],
    [{ latest_known: { version: '0.19.0' } }, 'Update available: 0.19.0', 'status-available', 'Show Details'],
    [{ latest_known: { version: '0.19.0' }, skipped_version: '0.19.0' }, 'Update 0.19.0 available (skipped)', 'status-available', 'Show Details'],
  ])('state %j reads %j', async (over, line, cls, button) => {
    vi.useFakeTimers({ now, toFake: ['Date'] });
    h.host.handle('update_get_state', state(over));
    await h.mount(SettingsView);
    expect(h.text('[data-test="update-status"]')).toBe(line);
    expect(h.$('[data-test="update-status"]')!.classList.contains(cls)).toBe(true);
    expect(h.$('.update-controls button')!.textContent?.trim()).toBe(button);
  });

  it('an automatic check that finds an update moves the line from checking to available', async () => {
    await h.mount(SettingsView);
    h.host.send('update://checking', null);
    await h.settle();
    expect(h.text('[data-test="update-status"]')).toBe('Checking…');
    expect(h.button('Checking…')!.disabled).toBe(true);
    h.host.handle('update_get_state', state({ latest_known: { version: '0.19.0' }, last_check_unix: 1 }));
    h.host.send('update://available', { version: '0.19.0', notes: '', mandatory: false });
    await h.settle();
    expect(h.text('[data-test="update-status"]')).toBe('Update available: 0.19.0');
  });

  it('a check that never ends leaves the checking state after a time-out', async () => {
    vi.useFakeTimers();
    await h.mount(SettingsView);
    h.host.send('update://checking', null);
    await h.settle();
    expect(h.text('[data-test="update-status"]')).toBe('Checking…');
    await vi.advanceTimersByTimeAsync(90_000);
    await h.settle();
    expect(h.text('[data-test="update-status"]')).toBe("You haven't checked yet.");
    expect(h.button('Check for Updates')!.disabled).toBe(false);
  });

  it("a failed manual check shows the back end's message; an error event replaces it", async () => {
    h.host.fail('update_check', 'Command update_check not found');
    await h.mount(SettingsView);
    await h.press('Check for Updates');
    expect(h.host.argsOf('update_check')).toEqual([{ force: true }]);
    expect(h.text('.error')).toBe('Command update_check not found');
    h.host.send('update://error', { message: 'feed unreachable' });
    await h.settle();
    expect(h.text('.error')).toBe('feed unreachable');
  });

  it('the automatic-check box writes through the back end and turns back on failure', async () => {
    h.host.handle('update_set_auto_check', () => null);
    await h.mount(SettingsView);
    const box = h.$('.auto-check-row input') as HTMLInputElement;
    box.checked = false;
    box.dispatchEvent(new Event('change'));
    await h.settle();
    expect(h.host.argsOf('update_set_auto_check')).toEqual([{ enabled: false }]);
    h.host.fail('update_set_auto_check', 'store locked');
    box.checked = true;
    box.dispatchEvent(new Event('change'));
    await h.settle();
    expect(box.checked).toBe(false);
    expect(h.text('.error')).toBe('store locked');
  });
});
