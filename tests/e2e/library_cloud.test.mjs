// The library window with the cloud backend: the real back end talks to the fake web service on
// 127.0.0.1, Chromium shows the page the headless host serves.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { launchBrowser } from './browser.mjs';
import { Devshell } from './devshell.mjs';
import { FakeService, openLibrary, recorderState, setSettings } from './library_fixtures.mjs';
import { assertNoCutTextAt } from './text_fit.mjs';

const minutes = (n) => new Date(Date.now() + n * 60_000).toISOString();

// Today's meetings of the calendar: one running, one still to come (when today has room for it).
function todaysMeetings() {
  const endOfDay = new Date();
  endOfDay.setUTCHours(23, 59, 0, 0);
  const room = (endOfDay.getTime() - Date.now()) / 60_000;
  const meetings = [
    { id: 501, title: 'Weekly product sync', start_at: minutes(-10), end_at: minutes(Math.min(20, room)), status: 'scheduled', auto_join_scheduled: true },
  ];
  if (room > 45) meetings.push({ id: 502, title: 'Roadmap review', start_at: minutes(Math.min(60, room - 30)), end_at: minutes(Math.min(90, room)), status: 'scheduled' });
  return meetings;
}

const json = (path, body, extra = {}) => ({ method: 'GET', path, status: 200, json: body, ...extra });

describe('library window with the cloud backend', () => {
  let service;
  let shell;
  let browser;
  let page;
  let meetings;

  before(async () => {
    service = await FakeService.start();
    meetings = todaysMeetings();
    const participants = [
      { id: 1, name: 'Ada Lovelace', email: 'ada@example.com' },
      { id: 2, name: 'Grace Hopper', email: 'grace@example.com' },
      { id: 3, name: 'Alan Turing' },
      { id: 4, email: 'edsger@example.com' },
      { id: 5, name: 'Barbara Liskov' },
    ];
    await service.routes([
      json('/auth/session', { ok: true }),
      json('/meetings', { meetings }),
      json('/meeting-notes/501', { id: 501, title: 'Weekly product sync', start_at: meetings[0].start_at, participants }),
      json('/meeting-notes/502', { id: 502, title: 'Roadmap review', participants: [] }),
      json('/meeting-notes/901', { id: 901, title: 'Board call', start_at: minutes(-3), end_at: minutes(57), participants: [] }),
      { method: 'POST', path: '/desktop/meetings/42/audio/presign', status: 200, json: { meetingId: 42, presignedUrl: `${service.baseUrl}/bucket/a` } },
      { method: 'POST', path: '/desktop/meetings/audio/presign', status: 200, json: { meetingId: 77, presignedUrl: `${service.baseUrl}/bucket/b` } },
      { method: 'PUT', path: '/bucket/a', status: 200, body: '' },
      { method: 'PUT', path: '/bucket/b', status: 200, body: '' },
      { method: 'POST', path: '/desktop/meetings/42/audio/confirm', status: 202, json: {} },
      { method: 'POST', path: '/desktop/meetings/77/audio/confirm', status: 202, json: {} },
    ]);
    shell = await Devshell.start({ VORN_TEST_API_BASE: service.baseUrl });
    await setSettings(shell, { backend: 'morva' });
    await setSettings(shell, { session_token: 'fixture-token' }, 'session.json');
    browser = await launchBrowser();
    page = await openLibrary(shell, browser);
    await page.waitForSelector('.library-sidebar__group');
  });

  after(async () => {
    await browser?.close();
    await shell?.stop();
    await service?.stop();
  });

  it("lists today's meetings, the running one first on the tab Today", async () => {
    await page.getByRole('button', { name: 'Today', exact: true }).click();
    const upcoming = page.locator('.library-sidebar__group').first();
    assert.equal(await upcoming.locator('.library-sidebar__group-label').textContent(), 'UPCOMING');
    const titles = await upcoming.locator('.meeting-row__title').allTextContents();
    assert.deepEqual(titles, meetings.map((m) => m.title));
    assert.equal(await upcoming.locator('.meeting-row__relative').first().textContent(), 'Now');
    assert.equal(await page.locator('.meeting-row__relative').count(), 1, 'only the next meeting carries a label');
  });

  it('pins a meeting that records but is not in the list, and selects it', async () => {
    await recorderState(shell, { phase: 'recording', meetingId: 901 });
    const row = page.locator('.meeting-row', { hasText: 'Board call' });
    await row.locator('.meeting-row__dot').waitFor();
    assert.equal(await row.getAttribute('aria-pressed'), 'true');
    await page.locator('.recorder-strip__timer').waitFor();
    await recorderState(shell, { phase: 'closed', meetingId: 901 });
    await page.locator('.recorder-strip').waitFor({ state: 'detached' });
  });

  it('asks before it records a meeting the assistant joins, and opens the picker for an impromptu meeting', async () => {
    const close = page.getByRole('button', { name: 'Close', exact: true });
    if (await close.count()) await close.click();
    const card = page.locator('.up-next');
    await card.getByRole('button', { name: 'Weekly product sync' }).waitFor();
    await card.locator('.up-next__avatar--more', { hasText: '+2' }).waitFor();
    assert.equal(await card.locator('.qir-tag').textContent().then((t) => t.trim()), 'Qir will join');
    // Three avatars and "+2", each over the one before by 5 px.
    const edges = await card.locator('.up-next__avatar').evaluateAll((all) => all.map((e) => e.getBoundingClientRect()).map((b) => [b.left, b.right]));
    assert.equal(edges.length, 4);
    for (let i = 1; i < edges.length; i++) assert.equal(Math.round(edges[i - 1][1] - edges[i][0]), 5, `avatar ${i}: ${JSON.stringify(edges)}`);
    await assertNoCutTextAt(page, { width: 900, height: 600 }, 'the library with the up-next card', ['.meeting-row__title']);

    await card.getByRole('button', { name: 'Start Meeting Early' }).click();
    const dialog = page.getByRole('dialog', { name: 'Qir is joining this meeting' });
    await dialog.waitFor();
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await dialog.waitFor({ state: 'detached' });
    assert.equal((await shell.send({ show: 'windows' })).windows.some((w) => w.label === 'waveform'), false);

    await card.getByRole('button', { name: 'Start Meeting Early' }).click();
    await dialog.getByRole('button', { name: 'Record anyway' }).click();
    await shell.waitFor((m) => m.window === 'created' && m.label === 'waveform');
    const waveform = (await shell.send({ show: 'windows' })).windows.find((w) => w.label === 'waveform');
    assert.match(waveform.route, /meetingId=501/);
    await shell.send({ close: 'waveform' });
    await page.getByRole('button', { name: 'Start recording' }).waitFor();

    // The started recording selected its meeting; closing the pane brings the card back.
    await page.getByRole('button', { name: 'Close', exact: true }).click();
    await page.getByRole('button', { name: 'Impromptu Meeting' }).click();
    await shell.waitFor((m) => m.window === 'created' && m.label === 'meeting-picker');
  });

  it('uploads the buffered recordings, one upload per meeting, and they disappear', async () => {
    const buffer = async (createdAt, meetingId, byte) => {
      const meta = { createdAt, startAt: createdAt, endAt: createdAt.replace(/:00Z$/, ':59Z'), durationSeconds: 59 };
      if (meetingId !== undefined) meta.meetingId = meetingId;
      const answer = await shell.send({ call: 'buffer_pending_audio', args: { audio: [byte, byte, byte], meta } });
      assert.equal(answer.error, undefined, answer.error);
    };
    await buffer('2025-01-06T09:00:00Z', 42, 1);
    await buffer('2025-01-06T09:10:00Z', 42, 2);
    await buffer('2025-01-06T09:20:00Z', undefined, 3);
    await service.clearRequests();
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    const upload = page.getByRole('button', { name: 'Upload (3)' });
    await upload.click();
    await page.locator('.pending-uploads').waitFor({ state: 'detached' });

    const requests = await service.requests();
    const puts = Object.fromEntries(requests.filter((r) => r.method === 'PUT').map((r) => [r.path, [...Buffer.from(r.bodyBase64 ?? Buffer.from(r.body).toString('base64'), 'base64')]]));
    assert.deepEqual(puts, { '/bucket/a': [1, 1, 1, 2, 2, 2], '/bucket/b': [3, 3, 3] });
    const presign = requests.find((r) => r.path === '/desktop/meetings/42/audio/presign');
    assert.deepEqual(JSON.parse(presign.body).metadata, { endAt: '2025-01-06T09:10:59Z', startAt: '2025-01-06T09:00:00Z' });
    assert.equal((await shell.send({ call: 'list_pending_uploads' })).reply.length, 0);
    await shell.waitFor((m) => m.event === 'pending-upload://succeeded');
  });
});
