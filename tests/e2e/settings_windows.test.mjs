// The first-run, settings and meeting-picker windows in Chromium against the real back end, with
// the fake web service and the fake model host on 127.0.0.1.
import assert from 'node:assert/strict';
import { copyFileSync, existsSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { launchBrowser } from './browser.mjs';
import { Devshell } from './devshell.mjs';
import { FakeServiceProgram, ModelHostProgram } from './fake_programs.mjs';
import { until } from './page_calls.mjs';
import { assertNoCutTextAt } from './text_fit.mjs';

function storedSettings(shell) {
  const config = path.join(shell.home, 'config');
  const own = readdirSync(config).find((f) => existsSync(path.join(config, f, 'settings.json')));
  return own ? JSON.parse(readFileSync(path.join(config, own, 'settings.json'), 'utf8')) : {};
}

async function openWindow(browser, shell, label) {
  await shell.waitFor((m) => m.window === 'created' && m.label === label);
  const page = await browser.newPage();
  page.on('pageerror', (error) => console.error(`${label} page:`, error));
  await page.goto(await shell.windowUrl(label));
  return page;
}

describe('first run and settings', () => {
  let shell;
  let browser;
  let models;

  before(async () => {
    models = await ModelHostProgram.start();
    shell = await Devshell.start({ VORN_TEST_MODEL_LOCK: models.lockFile });
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    if (shell) assert.equal(await shell.stop(), 0);
    await models?.stop();
  });

  it('a first start opens onboarding; its skip writes onboarded and opens the settings', async () => {
    await openWindow(browser, shell, 'main');
    const onboarding = await openWindow(browser, shell, 'onboarding');
    await onboarding.getByText('Welcome to vorn').waitFor();
    await assertNoCutTextAt(onboarding, { width: 450, height: 600 }, 'the onboarding window');
    await onboarding.getByRole('button', { name: 'Skip for now' }).click();
    await shell.waitFor((m) => m.window === 'destroyed' && m.label === 'onboarding');
    assert.equal(storedSettings(shell).onboarded, true);
    const windows = (await shell.send({ show: 'windows' })).windows;
    const settings = windows.find((w) => w.label === 'settings');
    assert.equal(settings.visible, true);
    assert.equal(settings.focused, true);
  });

  it('the first switch to the local back end asks, then both downloads run to ready', async () => {
    const page = await openWindow(browser, shell, 'settings');
    await page.getByRole('heading', { name: 'Settings' }).waitFor();
    await page.waitForFunction(() => document.querySelector('.backend-trigger')?.textContent.includes('Morva'));
    await assertNoCutTextAt(page, { width: 450, height: 800 }, 'the settings window');
    await page.click('.backend-trigger');
    await page.getByRole('option', { name: 'Local' }).click();
    await page.getByRole('dialog', { name: 'Download on-device models?' }).waitFor();
    assert.equal(storedSettings(shell).backend, 'local');

    // Every status text either row shows on its way, as the user would see them.
    await page.evaluate(() => {
      window.seen = { stt: [], llm: [] };
      const note = () => {
        for (const row of ['stt', 'llm']) {
          const text = document.querySelector(`[data-test="model-${row}"] .model-controls > span`)?.textContent;
          if (text && window.seen[row].at(-1) !== text) window.seen[row].push(text);
        }
      };
      new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    await page.getByRole('button', { name: 'Download' }).click();
    await page.waitForFunction(
      () => document.querySelectorAll('.model-ready').length === 2,
      null,
      { timeout: 60_000 },
    );
    const seen = await page.evaluate(() => window.seen);
    for (const row of ['stt', 'llm']) {
      assert.equal(seen[row].at(-1), '✓', `${row}: ${seen[row]}`);
      assert.ok(seen[row].some((text) => /^\d+%$/.test(text)), `${row} showed no progress: ${seen[row]}`);
    }
    assert.ok(seen.stt.filter((text) => /%$/.test(text)).length >= 2, `speech progress: ${seen.stt}`);
    assert.equal(storedSettings(shell).localModelsPrompted, true);
    const buttons = await page.$$eval('[data-test^="model-"] button', (all) => all.map((b) => [b.textContent.trim(), b.disabled]));
    assert.deepEqual(buttons, [['Installed', true], ['Installed', true]]);
    await page.close();
  });

  it('the settings page keeps working across hide and show, and follows the recorder', async () => {
    const page = await browser.newPage();
    await page.goto(await shell.windowUrl('settings'));
    await page.waitForFunction(() => document.querySelector('.backend-trigger')?.textContent.includes('Local'));
    await shell.send({ close: 'settings' });
    const hidden = (await shell.send({ show: 'windows' })).windows.find((w) => w.label === 'settings');
    assert.equal(hidden.visible, false);
    await shell.send({ tray: 'settings' });
    const shown = (await shell.send({ show: 'windows' })).windows.find((w) => w.label === 'settings');
    assert.equal(shown.visible, true);
    // The same page, still hearing the back end: a recorder opening locks the back-end choice.
    await shell.send({ call: 'test_emit', args: { event: 'recording://state', payload: true } });
    await page.waitForFunction(() => document.querySelector('.backend-trigger')?.disabled === true);
    assert.equal(await page.textContent('.setting-hint'), "Backend can't be changed while recording.");
    await shell.send({ call: 'test_emit', args: { event: 'recording://state', payload: false } });
    await page.waitForFunction(() => document.querySelector('.backend-trigger')?.disabled === false);
    await page.close();
  });
});

describe('model downloads with the model host gone', () => {
  let shell;
  let browser;
  let dir;
  let cdnBase;

  before(async () => {
    // The lock of a host that has ended: every request to it is refused.
    const models = await ModelHostProgram.start();
    dir = mkdtempSync(path.join(tmpdir(), 'vorn-gone-host-'));
    const lockFile = path.join(dir, 'model-lock.json');
    copyFileSync(models.lockFile, lockFile);
    cdnBase = models.cdnBase;
    await models.stop();
    shell = await Devshell.start({ VORN_TEST_MODEL_LOCK: lockFile });
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    if (shell) assert.equal(await shell.stop(), 0);
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  it('both rows read "Download failed" with the reason the log names, and the log names each host', async () => {
    const page = await browser.newPage();
    await page.goto(await shell.windowUrl('settings'));
    await page.waitForFunction(() => document.querySelector('.backend-trigger')?.textContent.includes('Morva'));
    await page.click('.backend-trigger');
    await page.getByRole('option', { name: 'Local' }).click();
    await page.getByRole('dialog', { name: 'Download on-device models?' }).waitFor();
    await page.getByRole('button', { name: 'Download' }).click();
    await page.waitForFunction(
      () => [...document.querySelectorAll('[data-test^="model-"] .model-status')].filter((s) => s.textContent === 'Download failed').length === 2,
      null,
      { timeout: 30_000 },
    );
    for (const [row, name] of [
      ['stt', 'speech models'],
      ['llm', 'language model'],
    ]) {
      const prefix = `model-download: ${name} from ${cdnBase} failed: `;
      const line = await shell.waitFor((m) => typeof m.log === 'string' && m.log.startsWith(prefix));
      assert.match(line.log, /failed: \S.*\S: \S/, line.log);
      // The row shows the same reason beside its status, whole in its tooltip.
      const reason = page.locator(`[data-test="model-${row}"] [data-test="model-error"]`);
      assert.equal(await reason.getAttribute('title'), line.log.slice(prefix.length));
      assert.equal(await reason.textContent(), line.log.slice(prefix.length));
      assert.equal(await reason.isVisible(), true);
    }
    await page.close();
  });
});

describe('account and meeting picker against the fake service', () => {
  let shell;
  let browser;
  let service;
  let settings;

  const today = (hours, minutes) => {
    const at = new Date();
    at.setHours(hours, minutes, 0, 0);
    return at.toISOString();
  };

  before(async () => {
    service = await FakeServiceProgram.start([
      { method: 'POST', path: '/oauth2/prepare-state', json: { redirectUrl: 'https://127.0.0.1:9/desktop-auth' } },
      { method: 'GET', path: '/auth/check', headers: [['Set-Cookie', 'session_token=sess-e2e; Path=/']], json: {} },
      { method: 'GET', path: '/auth/session', json: { ok: true } },
      { method: 'GET', path: '/auth/me', json: { full_name: 'Ada Lovelace', email: 'ada@example.com' } },
      { method: 'GET', path: '/users/google-avatar', json: {} },
    ]);
    shell = await Devshell.start({ VORN_TEST_API_BASE: service.baseUrl, VORN_TEST_WEB_APP_BASE: service.baseUrl });
    browser = await launchBrowser();
    settings = await openWindow(browser, shell, 'settings');
    await settings.getByRole('button', { name: 'Sign in with Google' }).waitFor();
  });

  after(async () => {
    await browser?.close();
    if (shell) assert.equal(await shell.stop(), 0);
    await service?.stop();
  });

  it('signing in through the browser step fills the account; signing out clears it', async () => {
    await settings.getByRole('button', { name: 'Sign in with Google' }).click();
    await settings.getByRole('button', { name: 'Continue in your browser…' }).waitFor();
    // The browser's part: the service sends the user back to the program's loopback callback.
    const prepare = await until(
      async () => (await service.requests()).find((r) => r.path === '/oauth2/prepare-state'),
      'the sign-in to prepare its state',
    );
    const redirect = new URL(JSON.parse(prepare.body).redirect, 'https://service.invalid');
    const port = redirect.searchParams.get('callback_port');
    const nonce = redirect.searchParams.get('nonce');
    // The program opens the browser once the service's answer is back, after the request is logged.
    await until(
      async () => (await shell.send({ show: 'opened' })).opened.some((address) => String(address).startsWith('https://127.0.0.1:9/desktop-auth')),
      'the browser to be sent to the sign-in page',
    );
    const callback = await fetch(`http://127.0.0.1:${port}/callback?token=cb-token&nonce=${nonce}`);
    assert.equal(callback.status, 200);

    await settings.locator('.account-name', { hasText: 'Ada Lovelace' }).waitFor();
    assert.equal(await settings.textContent('.account-email'), 'ada@example.com');
    assert.equal((await settings.textContent('span.avatar')).trim(), 'AD');

    await settings.getByRole('button', { name: 'Sign Out' }).click();
    await settings.getByRole('button', { name: 'Sign in with Google' }).waitFor();
    assert.equal(await settings.locator('.account-info').count(), 0);
  });

  it('the picker lists today\'s meetings, proposes the current one, asks for a booked one and starts it', async () => {
    // Signed in again (the picker is for the cloud back end with a session).
    await settings.getByRole('button', { name: 'Sign in with Google' }).click();
    await service.route([]);
    let prepare;
    for (let i = 0; i < 100; i++) {
      const all = (await service.requests()).filter((r) => r.path === '/oauth2/prepare-state');
      if (all.length === 2) {
        prepare = all[1];
        break;
      }
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    const redirect = new URL(JSON.parse(prepare.body).redirect, 'https://service.invalid');
    await fetch(`http://127.0.0.1:${redirect.searchParams.get('callback_port')}/callback?token=t2&nonce=${redirect.searchParams.get('nonce')}`);
    await settings.getByRole('button', { name: 'Sign Out' }).waitFor();

    const now = new Date();
    const minutesAgo = (m) => new Date(now.getTime() - m * 60_000).toISOString();
    await service.route([
      {
        method: 'GET',
        path: '/meetings',
        json: {
          meetings: [
            { id: 11, title: 'Earlier sync', start_at: minutesAgo(50), auto_join_scheduled: false },
            { id: 12, title: 'Design review', start_at: minutesAgo(2), auto_join_scheduled: '1' },
          ],
        },
      },
    ]);
    await shell.send({ call: 'open_meeting_picker', window: 'settings', args: {} });
    const picker = await openWindow(browser, shell, 'meeting-picker');
    await picker.getByText('Happening now').waitFor();
    assert.deepEqual(await picker.$$eval('.meeting-title', (all) => all.map((e) => e.textContent)), ['Design review']);
    await picker.getByRole('button', { name: 'View all ▾' }).click();
    assert.deepEqual(await picker.$$eval('.meeting-title', (all) => all.map((e) => e.textContent)), ['Earlier sync', 'Design review']);
    await assertNoCutTextAt(picker, { width: 400, height: 500 }, 'the meeting picker', ['.meeting-title']);
    const listing = (await service.requests()).find((r) => r.path === '/meetings');
    const query = new URLSearchParams(listing.query);
    assert.equal(new Date(query.get('startDate')).getHours(), 0);

    await picker.getByRole('button', { name: /Design review/ }).click();
    await picker.getByRole('dialog', { name: 'Qir is joining this meeting' }).waitFor();
    await picker.getByRole('button', { name: 'Record anyway' }).click();
    await shell.waitFor((m) => m.window === 'created' && m.label === 'waveform');
    const recorder = (await shell.send({ show: 'windows' })).windows.find((w) => w.label === 'waveform');
    assert.match(recorder.route, /meetingId=12/);
  });
});
