// The library window against the real back end with the local backend: a vault of fixture
// recordings, Chromium on the page the headless host serves.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { launchBrowser } from './browser.mjs';
import { Devshell } from './devshell.mjs';
import { until } from './page_calls.mjs';
import { markModelsReady, openLibrary, recorderState, recordingId, setSettings, todayTimes, weekdayLabel, writeRecording } from './library_fixtures.mjs';
import { assertNoCutTextAt } from './text_fit.mjs';

// The detail pane loads its meeting after the selection: wait for the header to name it.
const shownTitle = (page, title) => page.locator('.detail-header__title', { hasText: title }).waitFor();

const groupsOf = (page) =>
  page.$$eval('.library-sidebar__group', (groups) =>
    groups.map((g) => [g.querySelector('.library-sidebar__group-label').textContent.trim(), [...g.querySelectorAll('.meeting-row__title')].map((t) => t.textContent.trim())]),
  );

describe('library window with the local backend', () => {
  let shell;
  let browser;
  let page;
  const { past, daysBack } = todayTimes();
  const older = daysBack(3, 15);

  before(async () => {
    shell = await Devshell.start();
    const dataRoot = path.join(shell.home, 'morva');
    writeRecording(dataRoot, { start: past(1 / 3), title: 'Design sync' });
    writeRecording(dataRoot, { start: past(2 / 3), title: 'Customer interview with Acme' });
    writeRecording(dataRoot, { start: daysBack(1, 10), title: 'Hiring debrief' });
    writeRecording(dataRoot, { start: older, title: 'Quarterly planning review' });
    await setSettings(shell, { backend: 'local' });
    browser = await launchBrowser();
    page = await openLibrary(shell, browser);
    await page.waitForSelector('.library-sidebar__group');
  });

  after(async () => {
    await browser?.close();
    await shell?.stop();
  });

  it('groups the recordings by day on both tabs', async () => {
    assert.deepEqual(await groupsOf(page), [
      ['TODAY', ['Design sync', 'Customer interview with Acme']],
      ['YESTERDAY', ['Hiring debrief']],
      [weekdayLabel(older), ['Quarterly planning review']],
    ]);
    await page.getByRole('button', { name: 'Today', exact: true }).click();
    assert.deepEqual(await groupsOf(page), [['EARLIER', ['Design sync', 'Customer interview with Acme']]]);
    await page.getByRole('button', { name: 'Meetings', exact: true }).click();
    // Opening the window selected the first entry of the first group.
    await shownTitle(page, 'Design sync');
    await assertNoCutTextAt(page, { width: 900, height: 600 }, 'the library with a local recording', ['.meeting-row__title']);
  });

  it('shows a running local recording as a placeholder until it ends', async () => {
    const started = new Date(Date.now() - 5000);
    const id = recordingId(started);
    await recorderState(shell, { phase: 'recording', localRecordingId: id });
    // The newest start of today: the last row under TODAY, titled by its start time.
    const today = page.locator('.library-sidebar__group').first();
    const placeholder = today.locator('.meeting-row').last();
    await placeholder.locator('.meeting-row__dot').waitFor();
    assert.equal(await today.locator('.library-sidebar__group-label').textContent(), 'TODAY');
    assert.match(await placeholder.locator('.meeting-row__title').textContent(), /^\w{3} \w{3} \d{1,2} @ \d{1,2}(:\d{2})?[AP]M$/);
    // The selection moves once the detail pane has saved the note it showed.
    await until(async () => (await placeholder.getAttribute('aria-pressed')) === 'true', 'the placeholder selected');
    assert.equal(await placeholder.getAttribute('aria-pressed'), 'true');
    // The recording is selected, so the strip shows it and the record button waits.
    await page.locator('.recorder-strip__timer', { hasText: '00:05' }).waitFor();
    assert.equal(await page.getByRole('button', { name: 'Start recording' }).isDisabled(), true);
    await page.getByRole('button', { name: 'Pause recording' }).waitFor();

    await recorderState(shell, { phase: 'closed', localRecordingId: id });
    await page.locator('.meeting-row__dot').waitFor({ state: 'detached' });
    await page.locator('.recorder-strip').waitFor({ state: 'detached' });
    // The list reloads once the recording ends: read it when the reload has drawn its rows.
    let titles = [];
    await until(async () => (titles = (await groupsOf(page)).flatMap(([, rows]) => rows)).length === 4, 'the reloaded rows');
    assert.equal(titles.length, 4, `placeholder gone: ${titles}`);
  });

  it('finds a recording by a word of its title with Ctrl+K, opens it with Enter, and gives the focus back on Escape', async () => {
    await page.keyboard.press('Control+k');
    const field = page.getByPlaceholder('Search');
    await field.waitFor();
    assert.equal(await field.evaluate((el) => el === document.activeElement), true);
    await field.pressSequentially('planning');
    const result = page.locator('.search-palette__result');
    await result.first().waitFor();
    assert.equal(await result.count(), 1);
    assert.equal(await result.locator('.search-palette__match').textContent(), 'planning');
    await assertNoCutTextAt(page, { width: 900, height: 600 }, 'the search palette', ['.meeting-row__title', '.search-palette__title']);
    await page.keyboard.press('Enter');
    await page.locator('.search-palette').waitFor({ state: 'detached' });
    await shownTitle(page, 'Quarterly planning review');

    const searchButton = page.getByRole('button', { name: 'Search notes' });
    await searchButton.click();
    await field.waitFor();
    assert.equal(await field.inputValue(), 'planning', 'the palette keeps its last query');
    await page.keyboard.press('Escape');
    await page.locator('.search-palette').waitFor({ state: 'detached' });
    assert.equal(await searchButton.evaluate((el) => el === document.activeElement), true);
  });

  it('starts a new recording from the up-next card and folds the sidebar away while the recorder is open', async () => {
    markModelsReady(path.join(shell.home, 'morva'));
    await page.getByRole('button', { name: 'Close', exact: true }).click();
    await page.getByRole('button', { name: 'Impromptu Meeting' }).click();
    const created = await shell.waitFor((m) => m.window === 'created' && m.label === 'waveform');
    assert.ok(created);
    const windows = (await shell.send({ show: 'windows' })).windows;
    assert.match(windows.find((w) => w.label === 'waveform').route, /forceNew=1/);
    await page.getByRole('button', { name: 'Starting recording' }).waitFor();
    await page.locator('.library-sidebar').waitFor({ state: 'detached' });

    await shell.send({ close: 'waveform' });
    await page.locator('.library-sidebar').waitFor();
    await page.getByRole('button', { name: 'Start recording' }).waitFor();
  });
});
