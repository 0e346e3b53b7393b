import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import BootstrapView from '@/views/BootstrapView.vue';
import OnboardingView from '@/views/OnboardingView.vue';
import { SettingsHarness } from '../support/settingsHarness';

let h: SettingsHarness;

afterEach(() => {
  h.unmount();
  vi.restoreAllMocks();
});

beforeEach(() => {
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

const syncCalls = () =>
  h.host.calls.map((c) => c.cmd).filter((cmd) => cmd.startsWith('sync_') || cmd === 'check_session' || cmd === 'create_onboarding_window');

describe('BootstrapView', () => {
  beforeEach(() => {
    h = new SettingsHarness('main');
    for (const cmd of ['sync_meeting_notifications', 'sync_tray_meeting', 'sync_auto_record', 'create_onboarding_window']) {
      h.host.handle(cmd, () => null);
    }
  });

  it.each([
    ['no onboarded and no session', undefined, null, ['check_session', 'create_onboarding_window'], undefined],
    ['a valid session without onboarded', undefined, { sessionToken: 't' }, ['check_session'], true],
    ['onboarded already', true, null, [], true],
    ['onboarded held as text', 'true', null, ['check_session', 'create_onboarding_window'], 'true'],
  ])('the first-run decision with %s', async (_name, stored, session, calls, after) => {
    if (stored !== undefined) h.host.store().set('onboarded', stored);
    h.host.handle('check_session', () => session);
    await h.mount(BootstrapView);
    expect(syncCalls().filter((c) => !c.startsWith('sync_'))).toEqual(calls);
    expect(h.host.store().get('onboarded')).toBe(after);
  });

  it('a failing check opens nothing, writes nothing and logs', async () => {
    h.host.fail('check_session', 'network down');
    await h.mount(BootstrapView);
    expect(h.host.argsOf('create_onboarding_window')).toHaveLength(0);
    expect(h.host.store().has('onboarded')).toBe(false);
    expect(console.error).toHaveBeenCalledWith('Failed to evaluate first-run onboarding', 'network down');
  });

  it('syncs once at start and relays every sync event, failures or not', async () => {
    h.host.store().set('onboarded', true);
    h.host.fail('sync_tray_meeting', 'no session');
    await h.mount(BootstrapView);
    expect(syncCalls()).toEqual(['sync_meeting_notifications', 'sync_tray_meeting', 'sync_auto_record']);
    h.host.send('meeting-notifications-sync', null);
    h.host.send('meeting-notifications-sync', null);
    h.host.send('auto-record-sync', null);
    await h.settle();
    expect(syncCalls().slice(3)).toEqual([
      'sync_meeting_notifications',
      'sync_tray_meeting',
      'sync_meeting_notifications',
      'sync_tray_meeting',
      'sync_auto_record',
    ]);
    h.unmount();
    await h.settle();
    expect(h.host.listenerCount()).toBe(0);
  });

  it('renders one element that is never displayed', async () => {
    h.host.store().set('onboarded', true);
    await h.mount(BootstrapView);
    expect(h.$('[data-view="bootstrap"]')?.hidden).toBe(true);
  });
});

describe('OnboardingView', () => {
  beforeEach(() => {
    h = new SettingsHarness('onboarding');
    h.host.handle('create_settings_window', () => null);
  });

  const closes = () => h.host.argsOf('plugin:window|close');

  it('greets with the logo, the sign-in button and the skip', async () => {
    await h.mount(OnboardingView);
    expect(h.$('img.logo')?.getAttribute('alt')).toBe('vorn');
    expect(h.text('.heading')).toBe('Welcome to vorn');
    expect(h.text('.subheading')).toBe('Sign in to sync your meetings and notes across devices.');
    expect(h.text('.google-btn')).toBe('Sign in with Google');
    expect(h.text('.skip-btn')).toBe('Skip for now');
  });

  it('"Skip for now" writes onboarded, brings the settings forward and closes the window', async () => {
    await h.mount(OnboardingView);
    await h.press('Skip for now');
    expect(h.host.store().get('onboarded')).toBe(true);
    const order = h.host.calls.map((c) => c.cmd).filter((c) => c === 'create_settings_window' || c === 'plugin:window|close');
    expect(order).toEqual(['create_settings_window', 'plugin:window|close']);
    expect(closes()).toEqual([{ label: 'onboarding' }]);
  });

  it('a failure to open the settings keeps the window with the message', async () => {
    h.host.fail('create_settings_window', 'no display');
    await h.mount(OnboardingView);
    await h.press('Skip for now');
    expect(h.text('.error')).toBe('no display');
    expect(closes()).toHaveLength(0);
  });

  it('a successful sign-in tells the other windows before the settings open', async () => {
    h.host.handle('google_sign_in', () => {
      queueMicrotask(() => h.host.send('oauth-result', { success: true, sessionToken: 's', error: null }, 'onboarding'));
      return null;
    });
    await h.mount(OnboardingView);
    await h.click('.google-btn');
    expect(h.emittedNames()).toEqual(['meeting-notifications-sync', 'auth://signed-in']);
    const settingsAt = h.host.calls.findIndex((c) => c.cmd === 'create_settings_window');
    const emitsAt = h.host.calls.findIndex((c) => c.cmd === 'plugin:event|emit');
    expect(emitsAt).toBeLessThan(settingsAt);
    expect(h.host.store().get('onboarded')).toBe(true);
    expect(closes()).toHaveLength(1);
  });

  it.each([
    ['cancelled', 'Sign-in canceled', undefined],
    ['timed out', 'Sign-in timed out — please try again', 'Sign-in timed out — please try again'],
  ])('a sign-in that %s leaves the window open with the skip back', async (_name, error, shown) => {
    let finish!: () => void;
    h.host.handle('google_sign_in', () => {
      finish = () => h.host.send('oauth-result', { success: false, sessionToken: null, error }, 'onboarding');
      return null;
    });
    h.host.handle('cancel_google_sign_in', () => null);
    await h.mount(OnboardingView);
    await h.click('.google-btn');
    expect(h.text('.google-btn')).toBe('Continue in your browser…');
    expect(h.$$('.subheading').map((e) => e.textContent?.trim())[1]).toBe(
      'Finish signing in with the browser window we just opened, then come back here.',
    );
    expect(h.button('Skip for now')).toBeUndefined();
    await h.press('Cancel sign-in');
    expect(h.host.argsOf('cancel_google_sign_in')).toHaveLength(1);
    finish();
    await h.settle();
    expect(h.text('.skip-btn')).toBe('Skip for now');
    expect(h.text('.error')).toBe(shown);
    expect(h.host.store().has('onboarded')).toBe(false);
    expect(closes()).toHaveLength(0);
  });
});
