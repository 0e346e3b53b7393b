// The meeting detail pane inside the library window with the cloud backend: the real back end
// talks to the fake web service on 127.0.0.1 and Chromium shows the page the headless host
// serves. A meeting with three recordings: one plays to its duration, one is deleted after
// confirmation, and the share popover opens at the Share button with the meeting's link.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { launchBrowser } from './browser.mjs';
import { until } from './page_calls.mjs';
import { Devshell } from './devshell.mjs';
import { FakeService, openLibrary, setSettings } from './library_fixtures.mjs';
import { hasFfmpeg, toneMp3 } from './recorder_media.mjs';
import { assertNoCutText, assertNoCutTextAt } from './text_fit.mjs';

const seconds = 4;
const webBase = 'https://web.example';

const yesterday = (hour) => {
  const d = new Date();
  d.setUTCDate(d.getUTCDate() - 1);
  d.setUTCHours(hour, 0, 0, 0);
  return d.toISOString();
};

const clips = [
  { transcript_id: 'clip-a', duration_ms: 125400, legacy: false },
  { transcript_id: 'clip-b', duration_ms: 61000, legacy: false },
  { transcript_id: 'clip-c', legacy: false },
];

const noteOf = (audioClips) => ({
  id: 601,
  title: 'Design review',
  start_at: yesterday(14),
  end_at: yesterday(15),
  status: 'completed',
  hasTranscript: true,
  visibility: 'workspace',
  short_code: 'dr-601',
  participants: [
    { id: 1, name: 'Ada Lovelace', email: 'ada@example.com', role: 'host', self: true },
    { id: 2, name: 'Grace Hopper', email: 'grace@example.com', role: 'attendee' },
  ],
  audio_clips: audioClips,
});

const chunks = [
  { chunk_index: 0, start_ms: 0, content: 'Opening of the first recording', transcript_id: 'clip-a' },
  { chunk_index: 1, start_ms: 65000, content: 'The second recording speaks', transcript_id: 'clip-b' },
  { chunk_index: 2, start_ms: 3725000, content: 'The third recording closes', transcript_id: 'clip-c' },
];

const json = (path, body, extra = {}) => ({ method: 'GET', path, status: 200, json: body, ...extra });

describe('meeting detail with the cloud backend', () => {
  let service;
  let shell;
  let browser;
  let page;
  let folder;
  let skip = false;
  const pane = () => page.locator('.meeting-detail');
  const clipRows = () => pane().locator('.clip-row');

  before(async () => {
    if (!hasFfmpeg) return void (skip = 'ffmpeg is not installed');
    folder = mkdtempSync(path.join(tmpdir(), 'vorn-detail-cloud-'));
    const audio = toneMp3(folder, seconds, 330);
    service = await FakeService.start();
    await service.routes([
      json('/auth/session', { ok: true }),
      json('/meetings', { meetings: [{ id: 601, title: 'Design review', start_at: yesterday(14), end_at: yesterday(15), status: 'completed' }] }),
      json('/meeting-notes/601', noteOf(clips)),
      json('/meeting-notes/601/transcript', { transcript: chunks }),
      json('/meeting-notes/601/individual-note', {}, { status: 404 }),
      json('/meeting-notes/601/share-emails', { items: [] }),
      { method: 'GET', path: '/meeting-notes/601/audio/clip-a', status: 200, headers: [['Content-Type', 'audio/mpeg']], bodyBase64: audio.toString('base64') },
      { method: 'DELETE', path: '/meeting-notes/601/recording/clip-b', status: 200, json: {} },
    ]);
    shell = await Devshell.start({ VORN_TEST_API_BASE: service.baseUrl, VORN_TEST_WEB_APP_BASE: webBase });
    await setSettings(shell, { backend: 'morva' });
    await setSettings(shell, { session_token: 'fixture-token' }, 'session.json');
    browser = await launchBrowser(['--autoplay-policy=no-user-gesture-required']);
    page = await openLibrary(shell, browser);
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(page.url()).origin });
    // Opening the window selects the meeting, the only one of the list.
    await pane().locator('.detail-header__title', { hasText: 'Design review' }).waitFor();
  });

  after(async () => {
    await browser?.close();
    await shell?.stop();
    await service?.stop();
    if (folder) rmSync(folder, { recursive: true, force: true });
  });

  it("sets the pane in the list's typeface and cuts none of its texts at the window's 900 x 600", async (t) => {
    if (skip) return t.skip(skip);
    const families = await page.evaluate(() =>
      ['.meeting-row__title', '.detail-header__title', '.meeting-detail .tabs__tab', '.meeting-detail__content'].map(
        (selector) => [selector, getComputedStyle(document.querySelector(selector)).fontFamily],
      ),
    );
    const [first] = families;
    for (const [selector, family] of families) assert.equal(family, first[1], `${selector}: ${family}`);
    assert.ok(first[1].startsWith('Inter'), first[1]);
    await assertNoCutTextAt(page, { width: 900, height: 600 }, 'the meeting detail', ['.meeting-row__title']);
  });

  it("plays a recording's audio from the service to its duration", async (t) => {
    if (skip) return t.skip(skip);
    await page.locator('[data-tab="transcript"]').click();
    assert.deepEqual(await clipRows().locator('.clip-row__label').allTextContents(), ['Recording 1 · 2m 05s', 'Recording 2 · 1m 01s', 'Recording 3']);
    // The first recording is selected, so only its part of the transcript shows.
    assert.deepEqual(await pane().locator('.chunk__text').allTextContents(), ['Opening of the first recording']);

    await service.clearRequests();
    await clipRows().first().getByRole('button', { name: '▶ Play' }).click();
    const player = clipRows().first().locator('audio.audio-el');
    await player.waitFor();
    const duration = await until(() => player.evaluate((el) => (Number.isFinite(el.duration) && el.duration > 0 ? el.duration : 0)), 'the audio duration');
    assert.ok(Math.abs(duration - seconds) < 0.5, `duration ${duration}`);
    const fetched = (await service.requests()).filter((r) => r.path.includes('/audio'));
    assert.deepEqual(fetched.map((r) => r.path), ['/meeting-notes/601/audio/clip-a'], 'only the asked recording is fetched');
    await until(() => player.evaluate((el) => el.currentTime > 0), 'playback to start');
  });

  it('deletes a recording only after confirmation, and the list of recordings updates', async (t) => {
    if (skip) return t.skip(skip);
    const dialog = page.getByRole('dialog', { name: 'Delete this recording?' });
    const second = clipRows().nth(1);

    await second.getByRole('button', { name: 'Delete', exact: true }).click();
    await dialog.waitFor();
    await assertNoCutTextAt(page, { width: 900, height: 600 }, 'the delete confirmation', ['.meeting-row__title']);
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await dialog.waitFor({ state: 'detached' });
    assert.equal(await clipRows().count(), 3);

    await service.routes([json('/meeting-notes/601', noteOf([clips[0], clips[2]]))]);
    await service.clearRequests();
    await second.getByRole('button', { name: 'Delete', exact: true }).click();
    await dialog.getByRole('button', { name: 'Delete', exact: true }).click();
    await until(async () => (await clipRows().count()) === 2, 'the list without the deleted recording');
    assert.deepEqual(await clipRows().locator('.clip-row__label').allTextContents(), ['Recording 1 · 2m 05s', 'Recording 2']);
    assert.equal(await pane().locator('.delete-error').count(), 0);

    const requests = (await service.requests()).map((r) => `${r.method} ${r.path}`);
    const deleted = requests.indexOf('DELETE /meeting-notes/601/recording/clip-b');
    assert.ok(deleted >= 0, `the clip was deleted: ${requests}`);
    assert.ok(requests.indexOf('GET /meeting-notes/601', deleted) > deleted, 'the detail was read again after the deletion');
    // The transcript is read again at once since its tab shows.
    await until(async () => (await service.requests()).some((r) => r.path === '/meeting-notes/601/transcript'), 'the transcript to load again');
    assert.equal(await page.locator('[data-tab="transcript"]').getAttribute('aria-selected'), 'true');
  });

  it("shows a failed deletion and keeps the recording", async (t) => {
    if (skip) return t.skip(skip);
    await service.routes([{ method: 'DELETE', path: '/meeting-notes/601/recording/clip-c', status: 500, json: { error: 'boom' } }]);
    await clipRows().nth(1).getByRole('button', { name: 'Delete', exact: true }).click();
    await page.getByRole('dialog', { name: 'Delete this recording?' }).getByRole('button', { name: 'Delete', exact: true }).click();
    const error = pane().locator('.delete-error');
    await error.waitFor();
    assert.equal((await error.textContent()).trim(), '⚠ Could not delete this recording. Please try again.');
    assert.equal(await clipRows().count(), 2);
  });

  it("opens the share popover at the Share button and hands the meeting's link to the clipboard", async (t) => {
    if (skip) return t.skip(skip);
    const share = pane().getByRole('button', { name: 'Share', exact: true });
    // Where the button is at the moment of the click (pressed under the mouse, it moves a pixel).
    await share.evaluate((el) => el.addEventListener('click', () => (window.shareRect = el.getBoundingClientRect().toJSON()), { capture: true, once: true }));
    await share.click();
    const button = await page.evaluate(() => window.shareRect);
    const popover = page.getByRole('dialog', { name: 'Share notes' });
    await popover.waitFor();
    const box = await popover.boundingBox();
    const width = page.viewportSize().width;
    assert.ok(Math.abs(box.y - (button.y + button.height + 6)) < 1, `top ${box.y} under the button ending at ${button.y + button.height}`);
    assert.ok(Math.abs(box.x - Math.max(8, Math.min(button.x + button.width - 360, width - 368))) < 1, `left ${box.x}`);

    await assertNoCutText(page, 'the share popover', ['.meeting-row__title']);
    await popover.getByRole('button', { name: 'Copy link' }).click();
    await popover.getByRole('button', { name: 'Copied!' }).waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), `${webBase}/meeting-notes/dr-601`);
  });
});
