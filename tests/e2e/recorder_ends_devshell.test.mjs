// A recording through the browser pages that does not end by its stop keeps its audio: its tab
// closed (the part before is a recording at once and the tray is idle again), the program ended
// by SIGTERM (the quit saves the recording first) or by SIGKILL (the next start makes the draft
// a recording). Each records at least 15 s of a tone played into the program's microphone (a
// null sink's monitor) with the local back end; what was recorded runs from the capture's start as its page stamped it (the draft's
// record) to the end, and what was kept is the listed recording's MP3, decoded.
import assert from 'node:assert/strict';
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { setTimeout as delay } from 'node:timers/promises';
import { after, before, describe, it } from 'node:test';

import { launchBrowser } from './browser.mjs';
import { Devshell, markModelsReady } from './devshell.mjs';
import { until as waitUntil } from './page_calls.mjs';
import { decodeStereo, hasFfmpeg } from './recorder_media.mjs';
import { TestMicrophone } from './test_microphone.mjs';
import { missingTool } from './tools.mjs';

const until = (check, what, timeoutMs = 60000) => waitUntil(check, what, timeoutMs);
const recordSeconds = 16;

describe('a recording in the browser pages that does not end by its stop', () => {
  let browser;
  let folder;
  let microphone;
  let skipReason = false;
  const shells = [];

  before(async () => {
    if (!hasFfmpeg) return void (skipReason = missingTool('ffmpeg is not installed'));
    folder = mkdtempSync(path.join(tmpdir(), 'vorn-recorder-ends-'));
    const opened = TestMicrophone.open(folder, 440);
    if (!opened.microphone) return void (skipReason = missingTool(opened.reason));
    microphone = opened.microphone;
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    for (const shell of shells.reverse()) await shell.stop();
    microphone?.close();
    if (folder) rmSync(folder, { recursive: true, force: true });
  });

  async function start(home) {
    const shell = await Devshell.start(microphone.env, { home });
    shells.push(shell);
    if (!home) {
      markModelsReady(path.join(shell.home, 'morva'));
      const settings = (await shell.send({ call: 'plugin:store|load', args: { path: 'settings.json', options: { autoSave: true } } })).reply;
      for (const [key, value] of Object.entries({ backend: 'local', recordMicEnabled: true, recordSystemAudioEnabled: false }))
        await shell.send({ call: 'plugin:store|set', args: { rid: settings, key, value } });
      await shell.send({ call: 'plugin:store|save', args: { rid: settings } });
    }
    return shell;
  }

  const draftsOf = (shell) => path.join(shell.home, 'morva', 'drafts');
  function draftStart(shell) {
    let names = [];
    try {
      names = readdirSync(draftsOf(shell)).filter((n) => n.endsWith('.json'));
    } catch {
      return null;
    }
    return names.length === 1 ? Date.parse(JSON.parse(readFileSync(path.join(draftsOf(shell), names[0]), 'utf8')).startedAt) : null;
  }

  // Starts a recording from the tray, its page in a tab, and lets it record; answers the tab and
  // the capture's start.
  async function record(shell) {
    const mark = shell.seen.length;
    assert.ok(!(await shell.send({ tray: 'start_recording' })).error);
    await shell.waitFor((m) => m.window === 'created' && m.label === 'waveform' && shell.seen.indexOf(m) >= mark);
    const page = await browser.newPage();
    page.on('pageerror', (error) => console.error('page error:', error));
    await page.goto(await shell.windowUrl('waveform'));
    const began = await until(() => draftStart(shell), "the page's first hand-over");
    await delay(began + recordSeconds * 1000 - Date.now());
    return { page, began };
  }

  async function listed(shell) {
    const answer = await shell.send({ call: 'list_local_recordings' });
    assert.ok(Array.isArray(answer.reply), JSON.stringify(answer));
    return answer.reply;
  }
  async function secondsOf(shell, recording) {
    const audio = await shell.send({ call: 'read_recording_audio', args: { id: recording.id } });
    assert.ok(audio.bytes, JSON.stringify(audio).slice(0, 300));
    return decodeStereo(Buffer.from(audio.bytes, 'base64')).length / 2 / 44100;
  }
  // The recording kept of what was recorded from `began` to `ended`: all but `lost` seconds, and
  // no draft left beside it.
  async function assertKept(how, shell, recording, { began, ended, lost }) {
    const recorded = (ended - began) / 1000;
    const kept = await secondsOf(shell, recording);
    console.log(`${how}: ${recorded.toFixed(2)} s recorded, ${kept.toFixed(2)} s kept`);
    assert.ok(recorded >= 15);
    assert.ok(kept >= recorded - lost, `kept ${kept} s of ${recorded} s`);
    assert.ok(noDraftLeft(shell));
  }
  const noDraftLeft = (shell) => readdirSync(draftsOf(shell)).filter((n) => n.endsWith('.mp3')).length === 0;

  it('its tab closed: the part before is a recording at once and the tray is idle again', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const shell = await start();
    const { page, began } = await record(shell);
    const mark = shell.seen.length;
    const ended = Date.now();
    await page.close();
    await shell.waitFor((m) => m.window === 'destroyed' && m.label === 'waveform' && shell.seen.indexOf(m) >= mark, 30000);
    const tray = (await shell.send({ show: 'tray' })).tray;
    assert.equal(tray.items.filter((item) => item.id)[0]?.id, 'start_recording', JSON.stringify(tray));
    assert.ok(shell.seen.some((m) => m.event === 'recording://state' && m.payload === false && shell.seen.indexOf(m) >= mark));

    const [recording] = await until(async () => {
      const list = await listed(shell);
      return list.length === 1 && list;
    }, 'the kept recording');
    assert.equal(recording.status, 'failed', JSON.stringify(recording));
    await assertKept('tab closed', shell, recording, { began, ended, lost: 1 });
  });

  it('SIGTERM: the quit saves the recording first, and the next start lists it', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const shell = await start();
    const { page, began } = await record(shell);
    const ended = Date.now();
    const end = await shell.signal('SIGTERM');
    assert.deepEqual(end, { code: 0, signal: null });
    assert.ok(shell.seen.some((m) => m.log === 'quit: the open recording is saved'), 'the quit saved the recording');
    await page.close();

    const again = await start(shell.home);
    const list = await listed(again);
    assert.equal(list.length, 1, JSON.stringify(list));
    await assertKept('SIGTERM', again, list[0], { began, ended, lost: 1 });
  });

  it('SIGKILL: the next start makes the draft a recording, all but its last seconds', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const shell = await start();
    const { page, began } = await record(shell);
    const ended = Date.now();
    const end = await shell.signal('SIGKILL');
    assert.equal(end.signal, 'SIGKILL');
    await page.close();

    const again = await start(shell.home);
    const list = await until(async () => {
      const found = await listed(again);
      return found.length === 1 && found;
    }, 'the recording kept from the draft');
    assert.equal(list[0].status, 'failed', JSON.stringify(list[0]));
    const meta = readdirSync(path.join(again.home, 'morva'), { recursive: true }).find((f) => f.endsWith(path.join(list[0].id, 'meta.json')));
    assert.ok(meta, 'the recording has its record');
    assert.match(readFileSync(path.join(again.home, 'morva', meta), 'utf8'), /recording interrupted/);
    await assertKept('SIGKILL, at the next start', again, list[0], { began, ended, lost: 3 });
  });
});
