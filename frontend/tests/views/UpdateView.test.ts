import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { createApp, nextTick, type App as VueApp } from 'vue';
import { installFakeHost, removeFakeHost, type FakeHost } from '@/host/testing/fakeHost';
import { progressPercent } from '@/lib/useUpdateView';
import UpdateView from '@/views/UpdateView.vue';

let app: VueApp | undefined;
let host: FakeHost;
let root: HTMLElement;

const settle = async () => {
  for (let i = 0; i < 10; i++) {
    await Promise.resolve();
    await nextTick();
  }
};

function stateWith(latest: unknown) {
  return {
    last_check_unix: null,
    latest_known: latest,
    auto_check_enabled: true,
    skipped_version: null,
    snoozed_until_unix: null,
  };
}

async function show(latest: unknown = null) {
  host.handle('update_get_state', () => stateWith(latest));
  host.handle('update_skip_version', () => null);
  host.handle('update_snooze', () => null);
  app = createApp(UpdateView);
  app.mount(root);
  await settle();
}

const $ = (selector: string) => root.querySelector<HTMLElement>(selector);
const text = (selector: string) => $(selector)?.textContent?.replace(/\s+/g, ' ').trim();
const progress = () => [...root.querySelectorAll('.progress-copy span')].map((e) => e.textContent);
const actions = () => [...root.querySelectorAll('.actions a, .actions button')].map((e) => e.textContent?.trim());
const click = async (label: string) => {
  const target = [...root.querySelectorAll<HTMLElement>('.actions a, .actions button')].find((e) => e.textContent?.trim() === label);
  target!.click();
  await settle();
};

beforeEach(() => {
  document.body.innerHTML = '<div id="app"></div>';
  root = document.getElementById('app')!;
  host = installFakeHost('update');
});

afterEach(() => {
  app?.unmount();
  app = undefined;
  removeFakeHost();
});

describe('UpdateView', () => {
  it('offers a known update with its notes and the three actions', async () => {
    await show({ version: '0.19.0', notes: '## Faster\n- starts **sooner**', mandatory: false });
    expect(text('.title')).toBe('What’s new for Vorn?');
    expect(text('.subtitle')).toBe('Version 0.19.0 is ready. You have 0.18.2.');
    expect(text('.version-number')).toBe('0.19.0');
    expect($('.release-notes')?.innerHTML).toBe('<h2>Faster</h2>\n<ul>\n<li>starts <strong>sooner</strong></li>\n</ul>');
    expect($('[aria-label="Update benefit"]')?.textContent).toContain('Keeps recording and transcription improvements up to date');
    expect(actions()).toEqual(['Skip', 'Later', 'Install Update']);
    expect(host.listenerCount()).toBe(3);
  });

  it.each([
    ['the installed version', { version: '0.18.2', notes: 'x', mandatory: false }],
    ['an empty version', { version: '', notes: 'x', mandatory: false }],
    ['a blank version', { version: '  ', notes: 'x', mandatory: false }],
    ['no known update', null],
  ])('says the program is up to date for %s', async (_name, latest) => {
    await show(latest);
    expect(text('.title')).toBe('Vorn is up to date');
    expect(text('.subtitle')).toBe('Version 0.18.2 is installed.');
    expect(text('#current-version')).toBe('You’re on the latest version');
    expect(text('.current-section p')).toBe('Vorn 0.18.2 is installed.');
    expect(actions()).toEqual(['Done']);
  });

  it('shows the notes as text and says when there are none', async () => {
    await show({ version: '0.19.0', notes: '<script>alert(1)</script>', mandatory: false });
    expect($('.release-notes script')).toBeNull();
    expect(text('.release-notes')).toBe('<script>alert(1)</script>');
    host.send('update://available', { version: '0.19.1', notes: '  \n ', mandatory: false });
    await settle();
    expect(text('.notes-empty')).toBe('Release notes aren’t available for this update.');
  });

  it('leaves out Skip and Later for a mandatory update', async () => {
    await show({ version: '0.19.0', notes: '', mandatory: true });
    expect(actions()).toEqual(['Install Update']);
  });

  it('switches faces on the check events', async () => {
    await show({ version: '0.19.0', notes: '', mandatory: false });
    host.send('update://none', null);
    await settle();
    expect(text('.title')).toBe('Vorn is up to date');
    host.send('update://available', { version: '0.20.0', notes: 'n', mandatory: false });
    await settle();
    expect(text('.version-number')).toBe('0.20.0');
  });

  it('shows the download progress while it installs and the failure after', async () => {
    let fail: (reason: unknown) => void = () => {};
    host.handle('update_install_and_relaunch', () => new Promise((_resolve, reject) => (fail = reject)));
    await show({ version: '0.19.0', notes: '', mandatory: false });
    await click('Install Update');
    expect(actions()).toEqual([]);
    expect(progress()).toEqual(['Downloading update', 'Starting…']);
    host.send('update://download-progress', { downloaded: 100, total: null });
    await settle();
    expect(progress()).toEqual(['Downloading update', 'Starting…']);
    expect($('.progress-fill')?.style.width).toBe('0%');
    host.send('update://download-progress', { downloaded: 421, total: 1000 });
    await settle();
    expect(progress()).toEqual(['Downloading update', '42%']);
    expect($('.progress-fill')?.style.width).toBe('42%');
    fail('signature does not match the update package');
    await settle();
    expect($('.progress-row')).toBeNull();
    expect(text('.error-line')).toBe('Download interrupted. Try again?');
    expect(actions()).toEqual(['Skip', 'Later', 'Install Update']);
  });

  it('ignores progress while no install of its own runs', async () => {
    await show({ version: '0.19.0', notes: '', mandatory: false });
    host.send('update://download-progress', { downloaded: 5, total: 10 });
    await settle();
    expect($('.progress-row')).toBeNull();
  });

  it.each([
    ['Skip', 'update_skip_version', { version: '0.19.0' }, 'Version mismatch'],
    ['Later', 'update_snooze', undefined, 'Cannot snooze a mandatory update'],
  ])('%s calls the back end and closes the window, or shows its failure', async (label, command, args, failure) => {
    await show({ version: '0.19.0', notes: '', mandatory: false });
    await click(label);
    expect(host.argsOf(command)).toEqual([args]);
    expect(host.argsOf('plugin:window|close')).toHaveLength(1);
    host.fail(command, failure);
    await click(label);
    expect(text('.error-line')).toBe(failure);
    expect(host.argsOf('plugin:window|close')).toHaveLength(1);
  });

  it('shows a failure to read the state but not the absence of the host', async () => {
    host.fail('update_get_state', 'state unavailable');
    app = createApp(UpdateView);
    app.mount(root);
    await settle();
    expect(text('.error-line')).toBe('state unavailable');
    expect(text('.title')).toBe('Vorn is up to date');
  });

  it('stops listening when it goes away', async () => {
    await show(null);
    app!.unmount();
    app = undefined;
    await settle();
    expect(host.listenerCount()).toBe(0);
  });
});

describe('progressPercent', () => {
  it.each([
    [0, null, 0],
    [10, 0, 0],
    [421, 1000, 42],
    [999, 1000, 99],
    [1500, 1000, 100],
  ])('%d of %s is %d%%', (downloaded, total, percent) => {
    expect(progressPercent(downloaded, total)).toBe(percent);
  });
});
