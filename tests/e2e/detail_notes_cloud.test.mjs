// The user's own note on a cloud meeting, typed in the library's "My Notes" tab, against the real
// back end and the fake web service: a window focus (which reloads the list) leaves the pane, its
// tab and the editor alone, and a save the service refused is kept — shown again on return to the
// meeting, sent again, and handed to the back end when the page goes away, also after the pane
// was closed.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { launchBrowser } from './browser.mjs';
import { until } from './page_calls.mjs';
import { Devshell } from './devshell.mjs';
import { FakeService, openLibrary, setSettings } from './library_fixtures.mjs';

const yesterday = (hour) => {
  const d = new Date();
  d.setUTCDate(d.getUTCDate() - 1);
  d.setUTCHours(hour, 0, 0, 0);
  return d.toISOString();
};

const meeting = (id, title, hour) => ({ id, title, start_at: yesterday(hour), end_at: yesterday(hour + 1), status: 'completed' });
const noteOf = (id, title, hour) => ({ ...meeting(id, title, hour), summary: 'We agreed on the plan.', participants: [], audio_clips: [] });
const notePath = (id) => `/meeting-notes/${id}/individual-note`;
const putNote = (id, status) => ({ method: 'PUT', path: notePath(id), status, json: status === 200 ? {} : { error: 'down' } });

describe("a cloud meeting's own note", () => {
  let service;
  let shell;
  let browser;
  let page;
  const pane = () => page.locator('.meeting-detail');
  const editor = () => pane().locator('.my-notes .ProseMirror');
  const currentTab = () => pane().locator('.tabs__tab--current');
  const puts = async (id) =>
    (await service.requests())
      .filter((r) => r.method === 'PUT' && r.path === notePath(id))
      .map((r) => JSON.parse(r.body).content);
  const listLoads = async () => (await service.requests()).filter((r) => r.method === 'GET' && r.path === '/meetings').length;
  const show = async (title) => {
    await page.locator('.meeting-row', { hasText: title }).click();
    await pane().locator('.detail-header__title', { hasText: title }).waitFor();
  };
  const openMyNotes = async () => {
    await pane().getByRole('tab', { name: 'My Notes' }).click();
    await editor().waitFor();
  };

  before(async () => {
    service = await FakeService.start();
    await service.routes([
      { method: 'GET', path: '/auth/session', status: 200, json: { ok: true } },
      { method: 'GET', path: '/meetings', status: 200, json: { meetings: [meeting(701, 'Roadmap', 14), meeting(702, 'Hiring', 10)] } },
      { method: 'GET', path: '/meeting-notes/701', status: 200, json: noteOf(701, 'Roadmap', 14) },
      { method: 'GET', path: '/meeting-notes/702', status: 200, json: noteOf(702, 'Hiring', 10) },
      { method: 'GET', path: notePath(701), status: 404, json: {} },
      { method: 'GET', path: notePath(702), status: 404, json: {} },
      putNote(701, 200),
      putNote(702, 200),
    ]);
    shell = await Devshell.start({ VORN_TEST_API_BASE: service.baseUrl });
    await setSettings(shell, { backend: 'morva' });
    await setSettings(shell, { session_token: 'fixture-token' }, 'session.json');
    browser = await launchBrowser();
    page = await openLibrary(shell, browser);
    await pane().locator('.detail-header__title').waitFor();
    await show('Roadmap');
  });

  after(async () => {
    await browser?.close();
    await shell?.stop();
    await service?.stop();
  });

  it('a window focus keeps the tab and the editor: typing goes on and is stored', async () => {
    await openMyNotes();
    await editor().click();
    await page.keyboard.type('Draft');
    await until(async () => (await puts(701)).includes('Draft'), 'the first save');
    const loads = await listLoads();
    // The focus reloads the list; the keys typed right after must land in the same editor.
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await page.keyboard.type(' more');
    await until(async () => (await listLoads()) > loads, 'the reload at focus');
    await until(async () => (await puts(701)).includes('Draft more'), 'the save after the focus');
    assert.equal(await currentTab().textContent(), 'My Notes');
    assert.equal(await editor().textContent(), 'Draft more');
  });

  it('a refused save is kept: shown on return, sent again, and handed over when the page goes', async () => {
    await service.routes([putNote(701, 500)]);
    await editor().click();
    await page.keyboard.press('End');
    await page.keyboard.type(' and lost?');
    await until(async () => (await puts(701)).includes('Draft more and lost?'), 'the refused save');

    // Moving on saves once more (refused again) and must not drop the text.
    await show('Hiring');
    await service.routes([putNote(701, 200)]);
    await service.clearRequests();
    await show('Roadmap');
    await openMyNotes();
    assert.equal(await editor().textContent(), 'Draft more and lost?');
    await until(async () => (await puts(701)).includes('Draft more and lost?'), 'the save on return');

    // Refused again, then the window goes after the pane was closed.
    await service.routes([putNote(701, 500)]);
    await editor().click();
    await page.keyboard.press('End');
    await page.keyboard.type(' Final.');
    await until(async () => (await puts(701)).includes('Draft more and lost? Final.'), 'the second refused save');
    await pane().getByRole('button', { name: 'Close', exact: true }).first().click();
    await pane().waitFor({ state: 'detached' });
    await service.routes([putNote(701, 200)]);
    await service.clearRequests();
    await page.goto('about:blank'); // pagehide
    await until(async () => (await puts(701)).includes('Draft more and lost? Final.'), 'the save handed over at pagehide');
  });
});
