// The library's list over a vault of two thousand recordings: only the rows near the visible
// part are in the page, and scrolling, the keyboard and the selection work over all of them.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { launchBrowser } from './browser.mjs';
import { Devshell } from './devshell.mjs';
import { openLibrary, setSettings, todayTimes, weekdayLabel, writeRecording } from './library_fixtures.mjs';

const count = 2000;
// Four recordings a day, going back from yesterday: 500 days.
const title = (i) => `Recording number ${i}`;

describe('library window with two thousand recordings', () => {
  let shell;
  let browser;
  let page;
  const { daysBack } = todayTimes();
  const startOf = (i) => daysBack(1 + Math.floor(i / 4), 9 + (i % 4));

  before(async () => {
    shell = await Devshell.start();
    const dataRoot = path.join(shell.home, 'morva');
    for (let i = 0; i < count; i += 1) writeRecording(dataRoot, { start: startOf(i), title: title(i), durationSeconds: 600 });
    await setSettings(shell, { backend: 'local' });
    browser = await launchBrowser();
    page = await openLibrary(shell, browser);
    await page.waitForSelector('.meeting-row--selected');
  });

  after(async () => {
    await browser?.close();
    await shell?.stop();
  });

  const rowsInPage = () => page.locator('.meeting-row').count();
  const rowTitled = (text) => page.locator('.meeting-row').filter({ has: page.locator('.meeting-row__title', { hasText: new RegExp(`^${text}$`) }) });
  const list = () => page.locator('.library-sidebar__list');

  it('draws only the rows near the visible part, the newest day first', async () => {
    assert.ok((await rowsInPage()) < 60, `${await rowsInPage()} rows in the page`);
    assert.equal(await page.locator('.library-sidebar__group-label').first().textContent(), 'YESTERDAY');
    // Within a day the earliest start comes first.
    assert.deepEqual(await page.locator('.library-sidebar__group').first().locator('.meeting-row__title').allTextContents(), [
      title(0),
      title(1),
      title(2),
      title(3),
    ]);
  });

  it('scrolls to the oldest day, which is labelled and drawn like the first', async () => {
    await list().evaluate((el) => (el.scrollTop = el.scrollHeight));
    const oldest = weekdayLabel(startOf(count - 1));
    await page.locator('.library-sidebar__group-label', { hasText: oldest }).waitFor();
    const last = page.locator('.library-sidebar__group').last();
    assert.equal(await last.locator('.library-sidebar__group-label').textContent(), oldest);
    assert.equal(await last.locator('.meeting-row__title').last().textContent(), title(count - 1));
    assert.ok(await last.locator('.meeting-row').last().isVisible());
    assert.ok((await rowsInPage()) < 60, `${await rowsInPage()} rows in the page`);
  });

  it('selects a row far down and keeps it selected when scrolled away and back', async () => {
    const row = rowTitled(title(count - 2));
    await row.click();
    await page.locator('.detail-header__title', { hasText: title(count - 2) }).waitFor();
    await list().evaluate((el) => (el.scrollTop = 0));
    await rowTitled(title(0)).waitFor();
    await list().evaluate((el) => (el.scrollTop = el.scrollHeight));
    assert.equal(await row.getAttribute('aria-pressed'), 'true');
  });

  it('walks the rows with Tab past the ones first drawn, each shown as it takes the focus', async () => {
    await list().evaluate((el) => (el.scrollTop = 0));
    const first = rowTitled(title(0));
    await first.focus();
    for (let i = 1; i <= 80; i += 1) await page.keyboard.press('Tab');
    const focused = await page.evaluate(() => {
      const row = document.activeElement.closest('.meeting-row');
      const box = row.getBoundingClientRect();
      const view = document.querySelector('.library-sidebar__list').getBoundingClientRect();
      return { title: row.querySelector('.meeting-row__title').textContent, shown: box.top >= view.top && box.bottom <= view.bottom };
    });
    assert.deepEqual(focused, { title: title(80), shown: true });
    for (let i = 1; i <= 5; i += 1) await page.keyboard.press('Shift+Tab');
    assert.equal(await page.evaluate(() => document.activeElement.querySelector('.meeting-row__title').textContent), title(75));
  });

  // The title of the row nearest the middle of the list's visible part, and where it stands.
  const rowInTheMiddle = () =>
    page.evaluate(() => {
      const view = document.querySelector('.library-sidebar__list').getBoundingClientRect();
      const middle = (view.top + view.bottom) / 2;
      const rows = [...document.querySelectorAll('.meeting-row')].map((row) => ({ row, box: row.getBoundingClientRect() }));
      const { row } = rows.reduce((a, b) => (Math.abs(a.box.top - middle) < Math.abs(b.box.top - middle) ? a : b));
      return row.querySelector('.meeting-row__title').textContent;
    });
  // Where the row titled `text` stands in the list's visible part, if it is drawn.
  const placeOfRow = (text) =>
    page.evaluate((text) => {
      const list = document.querySelector('.library-sidebar__list');
      const view = list.getBoundingClientRect();
      const row = [...document.querySelectorAll('.meeting-row')].find((r) => r.querySelector('.meeting-row__title').textContent === text);
      if (!row) return null;
      const box = row.getBoundingClientRect();
      return { top: Math.round(box.top - view.top), shown: box.top >= view.top && box.bottom <= view.bottom, selected: row.getAttribute('aria-pressed') === 'true' };
    }, text);
  const afterTwoFrames = () => page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));

  it('keeps its place and the selected row over a focus reload, showing "Loading…" meanwhile', async () => {
    for (const depth of [0.35, 0.8]) {
      await list().evaluate((el, depth) => (el.scrollTop = Math.round(el.scrollHeight * depth)), depth);
      await afterTwoFrames();
      const chosen = await rowInTheMiddle();
      await rowTitled(chosen).click();
      await page.locator('.detail-header__title', { hasText: chosen }).waitFor();
      const scrolled = await list().evaluate((el) => el.scrollTop);
      const before = await placeOfRow(chosen);
      assert.ok(scrolled > 0 && before.shown && before.selected, JSON.stringify(before));

      await page.evaluate(() => {
        window.sawLoading = false;
        const list = document.querySelector('.library-sidebar__list');
        const note = () => {
          if (list.querySelector('.library-sidebar__hint-text')?.textContent === 'Loading…') window.sawLoading = true;
        };
        new MutationObserver(note).observe(list, { childList: true, subtree: true, characterData: true });
        window.dispatchEvent(new Event('focus'));
      });
      await page.waitForFunction(() => window.sawLoading && document.querySelector('.library-sidebar__rows .meeting-row'), null, { timeout: 30_000 });
      await afterTwoFrames();
      assert.equal(await list().evaluate((el) => el.scrollTop), scrolled, 'the scroll position');
      assert.deepEqual(await placeOfRow(chosen), before, 'the selected row where it was');
      assert.ok((await rowsInPage()) < 60, `${await rowsInPage()} rows in the page`);
    }
  });

  it('scrolls a result chosen in the search palette into view', async () => {
    await list().evaluate((el) => (el.scrollTop = 0));
    await rowTitled(title(0)).waitFor();
    const wanted = title(1733);
    await page.keyboard.press('Control+k');
    const field = page.getByPlaceholder('Search');
    await field.waitFor();
    await field.pressSequentially('number 1733');
    const result = page.locator('.search-palette__result');
    await result.first().waitFor();
    assert.equal(await result.count(), 1);
    await page.keyboard.press('Enter');
    await page.locator('.search-palette').waitFor({ state: 'detached' });
    await page.locator('.detail-header__title', { hasText: wanted }).waitFor();
    await afterTwoFrames();
    const place = await placeOfRow(wanted);
    assert.ok(place?.shown && place.selected, `the chosen row: ${JSON.stringify(place)}`);
    assert.ok((await rowsInPage()) < 60, `${await rowsInPage()} rows in the page`);
  });
});
