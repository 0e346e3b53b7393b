// Dragging the recorder pill in a browser page against the real back end: the window moves by
// the pointer's motion from where the back end placed it (a browser page's own screenX is its
// browser window's, 0 here, and must not be taken for the pill's place). The pill records while
// it is dragged: the back end needs a sound server to capture from.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { launchBrowser } from './browser.mjs';
import { Devshell, markModelsReady } from './devshell.mjs';
import { until } from './page_calls.mjs';
import { missingTool } from './tools.mjs';


describe('the recorder pill dragged in a browser page', () => {
  let shell;
  let browser;
  let skipReason = false;

  before(async () => {
    if (spawnSync('pactl', ['info'], { stdio: 'ignore' }).status !== 0)
      return void (skipReason = missingTool('no PulseAudio daemon answers (tests/integration/pulse-daemon.sh start)'));
    shell = await Devshell.start();
    markModelsReady(path.join(shell.home, 'morva'));
    const rid = (await shell.send({ call: 'plugin:store|load', args: { path: 'settings.json', options: { autoSave: true } } })).reply;
    for (const [key, value] of Object.entries({ backend: 'local', recordMicEnabled: true, recordSystemAudioEnabled: false }))
      await shell.send({ call: 'plugin:store|set', args: { rid, key, value } });
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    if (shell) assert.equal(await shell.stop(), 0);
  });

  const pill = async () => (await shell.send({ show: 'windows' })).windows.find((w) => w.label === 'waveform');

  it('moves the window by the pointer motion', async (t) => {
    if (skipReason) return t.skip(skipReason);
    await shell.send({ tray: 'start_recording' });
    await shell.waitFor((m) => m.window === 'created' && m.label === 'waveform');
    const page = await browser.newPage({ viewport: { width: 400, height: 200 } });
    await page.goto(await shell.windowUrl('waveform'));
    const handle = await page.waitForSelector('.drag-handle', { state: 'attached' });
    const placed = await pill();
    const box = await handle.boundingBox();
    assert.ok(box, 'the drag handle is laid out');
    const x = box.x + box.width / 2;
    const y = box.y + box.height / 2;
    await page.mouse.move(x, y);
    await page.mouse.down();
    await page.mouse.move(x + 20, y + 10, { steps: 2 });
    await page.mouse.move(x + 40, y + 25, { steps: 2 });
    const moved = await until(async () => {
      const now = await pill();
      return now.x === placed.x + 40 && now.y === placed.y + 25 && now;
    }, 'the pill to follow the pointer').catch(async (error) => {
      const logs = shell.seen.filter((m) => m.log || m.window || m.event === 'recorder://state').map((m) => JSON.stringify(m));
      throw new Error(`${error.message}: placed at ${placed.x},${placed.y}, now ${JSON.stringify(await pill())}\n${logs.join('\n')}`);
    });
    await page.mouse.up();
    assert.deepEqual([moved.x, moved.y], [placed.x + 40, placed.y + 25]);
    await page.close();
  });
});
