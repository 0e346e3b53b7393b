// Calls as large as the commands accept, through the browser pages' WebSocket: a 100 MB
// recording finalized by a page, and a call over the link's limit (lowered for the test)
// refused to that call alone while the link carries on.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { readdirSync, statSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { launchBrowser } from './browser.mjs';
import { Devshell, markModelsReady } from './devshell.mjs';
import { hasFfmpeg } from './recorder_media.mjs';

// Two seconds of MP3 frames with no tags, so that copies laid end to end are one stream.
function shortMp3() {
  const made = spawnSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'sine=frequency=440:duration=2', '-ac', '2', '-b:a', '128k',
    '-id3v2_version', '0', '-write_xing', '0', '-f', 'mp3', 'pipe:1'], { maxBuffer: 1 << 24 });
  if (made.status !== 0) throw new Error(`ffmpeg: ${made.stderr}`);
  return made.stdout;
}

function filesUnder(dir) {
  const out = [];
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) out.push(...filesUnder(full));
    else out.push(full);
  }
  return out;
}

async function openMain(shell, browser) {
  const page = await browser.newPage();
  await page.goto(await shell.windowUrl('main'));
  await page.waitForFunction(() => window.__VORN_INTERNALS__ !== undefined);
  return page;
}

describe('large calls through the browser pages', () => {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  it('finalizes a 100 MB recording sent by a page', { skip: !hasFfmpeg && 'ffmpeg is not installed' }, async () => {
    const shell = await Devshell.start();
    try {
      const dataRoot = path.join(shell.home, 'morva');
      markModelsReady(dataRoot);
      const page = await openMain(shell, browser);
      const piece = shortMp3();
      const copies = Math.ceil(100e6 / piece.length);
      const result = await page.evaluate(async ({ base64, copies }) => {
        const one = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
        const audio = new Uint8Array(one.length * copies);
        for (let i = 0; i < copies; i++) audio.set(one, i * one.length);
        return window.__VORN_INTERNALS__.invoke('local_finalize_recording', {
          audio, title: 'Long meeting', createdAt: '2024-03-01T09:00:00Z', durationSeconds: copies * 2, appendTo: null, forceNew: true,
        });
      }, { base64: piece.toString('base64'), copies });
      assert.equal(result.backend, 'local');
      const stored = filesUnder(dataRoot).filter((f) => f.endsWith('.mp3'));
      assert.equal(stored.length, 1, `one stored recording: ${stored}`);
      assert.equal(statSync(stored[0]).size, piece.length * copies);
      await page.close();
    } finally {
      assert.equal(await shell.stop(), 0);
    }
  });

  it('refuses a call over the limit to that call and keeps the link', async () => {
    const shell = await Devshell.start({ VORN_TEST_IPC_CALL_LIMIT: '1000000' });
    try {
      const page = await openMain(shell, browser);
      const outcome = await page.evaluate(async () => {
        const host = window.__VORN_INTERNALS__;
        const big = new Uint8Array(2_000_000).fill(7);
        const small = new Uint8Array(1000).fill(9);
        const refused = await host.invoke('test_echo_bytes', { data: big }).then(() => 'answered', (e) => String(e));
        const echoed = new Uint8Array(await host.invoke('test_echo_bytes', { data: small }));
        return { refused, echoed: echoed.length === 1000 && echoed.every((b) => b === 9) };
      });
      assert.equal(outcome.refused, 'the call is larger than the 1000000 bytes a call may carry');
      assert.equal(outcome.echoed, true);
      await page.close();
    } finally {
      assert.equal(await shell.stop(), 0);
    }
  });
});
