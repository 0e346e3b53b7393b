// The recorder pill in a real Chromium: the real built front end and its MP3 encoder. The host
// is a stand-in inside the page (recorder_stub_host.js) that streams the recording capture as
// the back end does (a 440 Hz microphone tone and a 1,000 Hz system-audio tone) and keeps what
// the pill hands to the local back end, so the page's whole recording path is checked without
// the native back end.
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { launchBrowser } from './browser.mjs';
import { root } from './devshell.mjs';
import { waitBoundMs } from './page_calls.mjs';
import { decodeStereo, hasFfmpeg, mp3Frames, toneStrength } from './recorder_media.mjs';
import { assertNoCutTextAt } from './text_fit.mjs';
import { missingTool } from './tools.mjs';

const dist = path.join(root, 'frontend', 'dist');
const skip = !existsSync(path.join(dist, 'index.html'))
  ? 'frontend/dist is not built (npm run build in frontend/)'
  : !hasFfmpeg
    ? missingTool('ffmpeg is not installed')
    : false;

const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.woff2': 'font/woff2', '.png': 'image/png' };

function serveDist() {
  const server = http.createServer((request, response) => {
    const name = new URL(request.url, 'http://x').pathname;
    const file = path.join(dist, name === '/' ? 'index.html' : name);
    if (!file.startsWith(dist) || !existsSync(file)) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { 'Content-Type': types[path.extname(file)] ?? 'application/octet-stream' });
    response.end(readFileSync(file));
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

describe('recorder pill in Chromium', { skip }, () => {
  let server;
  let browser;
  let base;

  before(async () => {
    server = await serveDist();
    base = `http://127.0.0.1:${server.address().port}`;
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    server?.close();
  });

  async function openPill(settings) {
    const page = await browser.newPage();
    page.on('pageerror', (error) => console.error('page error:', error));
    await page.addInitScript((values) => (window.__stubSettings = values), settings);
    await page.addInitScript({ path: path.join(path.dirname(new URL(import.meta.url).pathname), 'recorder_stub_host.js') });
    await page.goto(`${base}/index.html#/waveform`);
    return page;
  }

  const states = (page) => page.evaluate(() => window.__stub.emitted.filter((e) => e.event === 'recorder://state').map((e) => e.payload));

  it('records the microphone left and the system audio right into one self-contained MP3', async () => {
    const page = await openPill({ backend: 'local', recordMicEnabled: true, recordSystemAudioEnabled: true });
    await page.waitForFunction(
      () => window.__stub.emitted.some((e) => e.event === 'recorder://state' && e.payload.durationSeconds >= 4),
      null,
      { timeout: waitBoundMs },
    );
    assert.equal(await page.locator('.pill .bar').count(), 3);
    await assertNoCutTextAt(page, { width: 92, height: 284 }, 'the recorder pill');
    // Two stop requests at nearly the same moment: one finalize.
    await page.evaluate(() => {
      window.__stubSend('tray://stop-recording', null);
      window.__stubSend('tray://stop-recording', null);
    });
    await page.waitForFunction(() => window.__stub.closed, null, { timeout: waitBoundMs });
    const finalized = await page.evaluate(() => window.__stub.finalized);
    assert.equal(finalized.length, 1);
    const [call] = finalized;
    assert.ok(call.durationSeconds >= 4);
    const phases = (await states(page)).map((s) => s.phase);
    assert.ok(phases.includes('uploading') && phases.includes('success'));
    assert.equal(phases.at(-1), 'closed');

    const bytes = Buffer.from(call.audio);
    for (const tag of ['ID3', 'Xing', 'Info']) assert.equal(bytes.includes(tag), false, `no ${tag}`);
    const frames = mp3Frames(bytes);
    assert.ok(frames.every((f) => f.mode === 0), 'plain stereo in every frame');
    assert.ok(frames.every((f) => f.mainDataBegin === 0), 'main_data_begin 0 in every frame');

    const pcm = decodeStereo(bytes);
    const seconds = pcm.length / 2 / 44100;
    // The clock counts the frames the streams brought, the MP3 holds them (and the encoder's
    // padding). VORN_E2E_DURATION_SLACK loosens the lower bound for a machine too loaded to keep up.
    const slack = Number(process.env.VORN_E2E_DURATION_SLACK ?? 0);
    assert.ok(seconds >= call.durationSeconds - slack && seconds <= call.durationSeconds + 1.2, `decoded ${seconds}s for ${call.durationSeconds}s`);
    const micLeft = toneStrength(pcm, 0, 440);
    const micRight = toneStrength(pcm, 1, 440);
    const systemRight = toneStrength(pcm, 1, 1000);
    const systemLeft = toneStrength(pcm, 0, 1000);
    assert.ok(micLeft > 10 * micRight, `microphone left ${micLeft} vs right ${micRight}`);
    assert.ok(systemRight > 10 * systemLeft, `system right ${systemRight} vs left ${systemLeft}`);
    await page.close();
  });

  it('closes without saving when no source is enabled', async () => {
    const page = await openPill({ backend: 'local', recordMicEnabled: false, recordSystemAudioEnabled: false });
    await page.waitForFunction(() => window.__stub.closed, null, { timeout: waitBoundMs });
    assert.deepEqual(await page.evaluate(() => window.__stub.finalized), []);
    await page.close();
  });
});
