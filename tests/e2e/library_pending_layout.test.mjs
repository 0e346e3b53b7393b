// The library window with a dozen pending uploads, at the default 900 x 600 and at 900 x 400:
// the pending list scrolls within its bound and, where the window is too low, the sidebar
// scrolls, so that every control can be brought into the window and is the element found at
// its own centre there (nothing covers it, nothing cuts it off).
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { launchBrowser } from './browser.mjs';
import { Devshell } from './devshell.mjs';
import { FakeService, openLibrary, setSettings } from './library_fixtures.mjs';

const daysAgo = (days, hour) => {
  const d = new Date();
  d.setUTCDate(d.getUTCDate() - days);
  d.setUTCHours(hour, 0, 0, 0);
  return d.toISOString();
};

const meetings = Array.from({ length: 6 }, (_, i) => ({
  id: 800 + i,
  title: `Planning round ${i + 1}`,
  start_at: daysAgo(1 + (i >> 1), 9 + 2 * (i & 1)),
  end_at: daysAgo(1 + (i >> 1), 10 + 2 * (i & 1)),
  status: 'completed',
}));

describe('library sidebar with a dozen pending uploads', () => {
  let service;
  let shell;
  let browser;
  let page;

  before(async () => {
    service = await FakeService.start();
    await service.routes([
      { method: 'GET', path: '/auth/session', status: 200, json: { ok: true } },
      { method: 'GET', path: '/meetings', status: 200, json: { meetings } },
    ]);
    shell = await Devshell.start({ VORN_TEST_API_BASE: service.baseUrl });
    await setSettings(shell, { backend: 'morva' });
    await setSettings(shell, { session_token: 'fixture-token' }, 'session.json');
    for (let i = 0; i < 12; i++) {
      const createdAt = `2025-01-06T${String(8 + i).padStart(2, '0')}:00:00Z`;
      const meta = { createdAt, startAt: createdAt, endAt: createdAt.replace(':00:00Z', ':30:00Z'), durationSeconds: 1800 };
      const answer = await shell.send({ call: 'buffer_pending_audio', args: { audio: [1, 2, 3], meta } });
      assert.equal(answer.error, undefined, answer.error);
    }
    browser = await launchBrowser();
    page = await openLibrary(shell, browser);
    await page.getByRole('button', { name: 'Upload (12)' }).waitFor();
    await page.locator('.meeting-row').first().waitFor();
  });

  after(async () => {
    await browser?.close();
    await shell?.stop();
    await service?.stop();
  });

  // Every control of the sidebar, brought into view: [name, box, found at its centre].
  async function reach(height) {
    await page.setViewportSize({ width: 900, height });
    const controls = page.locator('.library-sidebar').locator('button, [role="tab"], input');
    const count = await controls.count();
    assert.ok(count >= 12 * 2 + 2 + 6 + 2, `controls: ${count}`);
    const out = [];
    for (let i = 0; i < count; i++) {
      const control = controls.nth(i);
      await control.scrollIntoViewIfNeeded();
      out.push(
        await control.evaluate((element) => {
          const box = element.getBoundingClientRect();
          const hit = document.elementFromPoint(box.x + box.width / 2, box.y + box.height / 2);
          // Only what a user can scroll counts: a box with hidden overflow scrolls only for scripts.
          let scrolledBy = null;
          for (let at = element.parentElement; at && at !== document.documentElement; at = at.parentElement) {
            const style = getComputedStyle(at);
            const userScrolls = (axis) => ['auto', 'scroll'].includes(axis);
            if ((at.scrollTop !== 0 && !userScrolls(style.overflowY)) || (at.scrollLeft !== 0 && !userScrolls(style.overflowX)))
              scrolledBy = at.className;
          }
          return {
            scrolledBy,
            name: element.textContent.trim() || element.getAttribute('aria-label') || element.className,
            top: box.top,
            bottom: box.bottom,
            left: box.left,
            right: box.right,
            found: hit !== null && (hit === element || element.contains(hit)),
          };
        }),
      );
    }
    return out;
  }

  for (const height of [600, 400]) {
    it(`every control can be brought into a window of 900 x ${height}`, async () => {
      for (const c of await reach(height)) {
        assert.ok(c.top >= 0 && c.bottom <= height && c.left >= 0 && c.right <= 900, `${c.name} at ${JSON.stringify(c)}`);
        assert.ok(c.found, `${c.name} is covered at its centre`);
        assert.equal(c.scrolledBy, null, `${c.name} is shown only by scrolling a box the user cannot scroll`);
      }
    });
  }

  it('at 900 x 600 the tabs, the upload buttons and the meetings show without scrolling the sidebar', async () => {
    await page.setViewportSize({ width: 900, height: 600 });
    await page.locator('.library-sidebar').evaluate((sidebar) => (sidebar.scrollTop = 0));
    const within = async (locator) => {
      const box = await locator.boundingBox();
      return box !== null && box.y >= 0 && box.y + box.height <= 600;
    };
    for (const name of ['Upload (12)', 'Discard all', 'Today', 'Meetings']) {
      assert.ok(await within(page.locator('.library-sidebar').getByRole('button', { name, exact: true })), name);
    }
    assert.ok(await within(page.locator('.meeting-row').first()), 'the first meeting');
    const list = await page.locator('.library-sidebar__list').boundingBox();
    assert.ok(list.height >= 150, `the meetings list is ${list.height} px high`);
  });

  it('at 900 x 400 the wheel scrolls the sidebar down to the tabs', async () => {
    await page.setViewportSize({ width: 900, height: 400 });
    const sidebar = page.locator('.library-sidebar');
    await sidebar.evaluate((element) => (element.scrollTop = 0));
    const label = await page.locator('.pending-uploads__label').boundingBox();
    await page.mouse.move(label.x + 20, label.y + 4);
    for (let i = 0; i < 10; i++) await page.mouse.wheel(0, 200);
    await page.waitForFunction(() => {
      const element = document.querySelector('.library-sidebar');
      return element.scrollTop + element.clientHeight >= element.scrollHeight - 1;
    });
    const tabs = await page.locator('.library-tabs').boundingBox();
    assert.ok(tabs.y + tabs.height <= 400, `tabs end at ${tabs.y + tabs.height}`);
  });
});
