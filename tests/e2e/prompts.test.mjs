// The prompt windows in Chromium through the browser pages: each view rendered from the
// address the back end gave its window, its buttons answering the back end, which announces
// the answer and closes the window. Screenshots go to build/screenshots/ for a look.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { launchBrowser } from './browser.mjs';
import { buildDir, Devshell } from './devshell.mjs';
import { assertNoCutTextAt } from './text_fit.mjs';

const shots = path.join(buildDir, 'screenshots');

describe('prompt windows in the browser', () => {
  let shell;
  let browser;

  before(async () => {
    mkdirSync(shots, { recursive: true });
    shell = await Devshell.start();
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    if (shell) assert.equal(await shell.stop(), 0);
  });

  // Opens the window's page at the window's size, on a desktop-like backdrop.
  async function openPage(label, route) {
    const window = (await shell.send({ show: 'windows' })).windows.find((w) => w.label === label);
    assert.ok(window, `no window ${label}`);
    if (route) assert.equal(window.route, route);
    const page = await browser.newPage({ viewport: { width: 386, height: 102 } });
    await page.goto(window.url);
    await page.waitForSelector('.prompt');
    await page.evaluate(() => {
      document.documentElement.style.background = 'linear-gradient(135deg, #5b6b8a, #2f3a52)';
    });
    return page;
  }

  // The meeting-start action opens the start prompt when a microphone start is seen; here its
  // page is loaded, with `query`, in a window of the same page address.
  const openStartPrompt = async (query, height) => {
    await shell.send({ call: 'show_meeting_switch_prompt', args: {} });
    await shell.waitFor((m) => m.window === 'created' && m.label === 'meeting-switch-prompt', 15000);
    const window = (await shell.send({ show: 'windows' })).windows.find((x) => x.label === 'meeting-switch-prompt');
    const page = await browser.newPage({ viewport: { width: 386, height } });
    await page.goto(window.url.replace(/#.*$/, `#/meeting-prompt?${query}`));
    await page.waitForSelector('.prompt');
    return page;
  };
  const windowLabels = async () => (await shell.send({ show: 'windows' })).windows.map((w) => w.label);
  const gone = async (label) => {
    for (let i = 0; i < 200; i++) {
      if (!(await windowLabels()).includes(label)) return true;
      await new Promise((r) => setTimeout(r, 25));
    }
    return false;
  };

  it('silence prompt: "Stop recording" sends silence-prompt://stop and closes the window', async () => {
    await shell.send({ call: 'show_silence_prompt', args: { subtitle: 'Weekly product sync' } });
    await shell.waitFor((m) => m.window === 'created' && m.label === 'silence-prompt');
    const page = await openPage('silence-prompt', '/silence-prompt?seconds=60&subtitle=Weekly+product+sync');
    assert.equal(await page.textContent('.title'), 'Meeting is silent');
    assert.equal(await page.textContent('.subtitle'), 'Weekly product sync');
    await assertNoCutTextAt(page, { width: 386, height: 84 }, 'the silence prompt', ['.subtitle']);
    await page.screenshot({ path: path.join(shots, 'silence-prompt.png') });
    await page.click('.split-main');
    await shell.waitFor((m) => m.event === 'silence-prompt://stop' && m.payload === null);
    assert.ok(await gone('silence-prompt'));
    await page.close();
  });

  it('switch prompt: the menu resizes the window and "Keep recording" answers keep', async () => {
    await shell.send({ call: 'show_meeting_switch_prompt', args: { subtitle: 'Design review' } });
    await shell.waitFor((m) => m.window === 'created' && m.label === 'meeting-switch-prompt');
    const page = await openPage('meeting-switch-prompt', '/meeting-prompt?seconds=30&mode=switch&subtitle=Design+review');
    await assertNoCutTextAt(page, { width: 386, height: 84 }, 'the switch prompt', ['.subtitle']);
    await page.click('.split-chevron');
    await page.waitForSelector('.secondary-btn');
    for (let i = 0; i < 200; i++) {
      const w = (await shell.send({ show: 'windows' })).windows.find((x) => x.label === 'meeting-switch-prompt');
      if (w.height === 102) break;
      await new Promise((r) => setTimeout(r, 25));
    }
    const w = (await shell.send({ show: 'windows' })).windows.find((x) => x.label === 'meeting-switch-prompt');
    assert.equal(w.height, 102);
    assert.equal(w.width, 386);
    assert.equal(await page.textContent('.secondary-btn'), 'Keep recording');
    await assertNoCutTextAt(page, { width: 386, height: 102 }, 'the switch prompt with its menu', ['.subtitle']);
    await page.screenshot({ path: path.join(shots, 'meeting-switch-prompt-menu.png') });
    await page.click('.secondary-btn');
    await shell.waitFor((m) => m.event === 'meeting-switch-prompt://keep');
    assert.ok(await gone('meeting-switch-prompt'));
    await page.close();
  });

  it('meeting prompt: its own subtitle is read whole at 13 px', async () => {
    const page = await openStartPrompt('seconds=10', 84);
    assert.equal(await page.textContent('.subtitle'), 'vorn can take notes for you.');
    // The program's own text: nothing of it may be cut, sideways or below.
    await assertNoCutTextAt(page, { width: 386, height: 84 }, 'the meeting prompt with its own subtitle', []);
    const fit = await page.evaluate(() => {
      const subtitle = document.querySelector('.subtitle');
      const card = document.querySelector('.prompt').getBoundingClientRect();
      const box = subtitle.getBoundingClientRect();
      return { size: getComputedStyle(subtitle).fontSize, below: subtitle.scrollHeight - subtitle.clientHeight, inside: box.top >= card.top && box.bottom <= card.bottom };
    });
    assert.deepEqual(fit, { size: '13px', below: 0, inside: true });
    await page.screenshot({ path: path.join(shots, 'meeting-prompt-own-subtitle.png') });
    await page.click('.dismiss');
    assert.ok(await gone('meeting-switch-prompt'));
    await page.close();
  });

  it('meeting prompt: the start mode answers through resolve_meeting_prompt', async () => {
    const page = await openStartPrompt('seconds=10&subtitle=Quarterly+planning', 102);
    await page.evaluate(() => {
      document.documentElement.style.background = 'linear-gradient(135deg, #5b6b8a, #2f3a52)';
    });
    assert.equal(await page.textContent('.title'), 'Meeting started');
    assert.equal(await page.textContent('.split-main'), 'Take notes');
    await assertNoCutTextAt(page, { width: 386, height: 84 }, 'the meeting prompt', ['.subtitle']);
    await page.screenshot({ path: path.join(shots, 'meeting-prompt.png') });
    // The page closes its window only after resolve_meeting_prompt succeeded (nothing waits
    // for the answer here, so the back end drops it).
    await page.click('.dismiss');
    assert.ok(await gone('meeting-switch-prompt'));
    await page.close();
  });
});
