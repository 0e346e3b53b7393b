// A recording through the browser pages on a data root that runs full while it records: the
// data root is a real 16 MiB tmpfs (mounting one needs root; elsewhere the test is skipped
// with its reason). The pill's failed mark says why the save failed and that the recording is
// kept, and the library lists it, failed with that reason; the next start that cannot save it
// tells the user in a notification that names the recording and the space it needs, and lists
// it; once space is free the program saves it by itself, and the library hears of it.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statfsSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { setTimeout as delay } from 'node:timers/promises';
import { after, before, describe, it } from 'node:test';

import { launchBrowser } from './browser.mjs';
import { Devshell, markModelsReady, removeHome } from './devshell.mjs';
import { setSettings } from './library_fixtures.mjs';
import { until as waitUntil } from './page_calls.mjs';
import { decodeStereo, hasFfmpeg } from './recorder_media.mjs';
import { TestMicrophone } from './test_microphone.mjs';
import { missingTool } from './tools.mjs';

const until = (check, what, timeoutMs = 60000) => waitUntil(check, what, timeoutMs);
const recordSeconds = 8;

// Mounts a tmpfs of `size` at `folder`; answers why not when it cannot.
function mountTmpfs(folder, size) {
  if (process.getuid?.() !== 0) return 'mounting a tmpfs needs root (CAP_SYS_ADMIN)';
  try {
    execFileSync('mount', ['-t', 'tmpfs', '-o', `size=${size}`, 'tmpfs', folder], { stdio: 'pipe' });
    return null;
  } catch (failure) {
    return `mounting a tmpfs failed: ${String(failure.stderr ?? failure).trim()}`;
  }
}

describe('a recording on a data root that runs full', () => {
  let browser;
  let folder;
  let home;
  let mounted = false;
  let microphone;
  let skipReason = false;
  const shells = [];
  const pages = [];

  before(async () => {
    if (!hasFfmpeg) return void (skipReason = missingTool('ffmpeg is not installed'));
    folder = mkdtempSync(path.join(tmpdir(), 'vorn-full-disk-'));
    home = path.join(folder, 'home');
    mkdirSync(path.join(home, 'morva'), { recursive: true });
    const refused = mountTmpfs(path.join(home, 'morva'), '16m');
    if (refused) return void (skipReason = refused);
    mounted = true;
    const opened = TestMicrophone.open(folder, 440);
    if (!opened.microphone) return void (skipReason = missingTool(opened.reason));
    microphone = opened.microphone;
    browser = await launchBrowser();
  });

  after(async () => {
    for (const page of pages) await page.close().catch(() => {});
    await browser?.close();
    for (const shell of shells.reverse()) await shell.stop({ keepHome: true });
    microphone?.close();
    if (mounted) execFileSync('umount', ['-l', path.join(home, 'morva')]);
    if (home) removeHome(home);
    if (folder) rmSync(folder, { recursive: true, force: true });
  });

  const dataRoot = () => path.join(home, 'morva');
  const filler = () => path.join(dataRoot(), 'filler');
  const draftsDir = () => path.join(dataRoot(), 'drafts');
  const draftAudio = () => {
    try {
      return readdirSync(draftsDir()).filter((n) => n.endsWith('.mp3'));
    } catch {
      return [];
    }
  };
  function draftRecord() {
    const names = readdirSync(draftsDir()).filter((n) => n.endsWith('.json'));
    return names.length === 1 ? JSON.parse(readFileSync(path.join(draftsDir(), names[0]), 'utf8')) : null;
  }

  async function start() {
    const shell = await Devshell.start(microphone.env, { home });
    shells.push(shell);
    return shell;
  }
  async function useLocalBackend(shell) {
    markModelsReady(dataRoot());
    await setSettings(shell, { backend: 'local', recordMicEnabled: true, recordSystemAudioEnabled: false });
  }
  // Starts a recording from the tray with its page in a tab; answers the tab once the page has
  // handed its first piece over: a draft of a name that was not there. (Not a count: that first
  // write may be the one after which a kept draft is saved and leaves the folder.)
  async function openRecorder(shell) {
    const before = new Set(draftAudio());
    const mark = shell.seen.length;
    assert.ok(!(await shell.send({ tray: 'start_recording' })).error);
    await shell.waitFor((m) => m.window === 'created' && m.label === 'waveform' && shell.seen.indexOf(m) >= mark);
    const page = await browser.newPage();
    pages.push(page);
    page.on('pageerror', (error) => console.error('page error:', error));
    await page.goto(await shell.windowUrl('waveform'));
    await until(() => draftAudio().some((name) => !before.has(name)), "the page's first hand-over");
    return page;
  }
  // Leaves `left` bytes free on the data root.
  function fillUntil(left) {
    const { bavail, bsize } = statfsSync(dataRoot());
    writeFileSync(filler(), Buffer.alloc(Math.max(0, bavail * bsize - left), 0x66));
  }
  async function listed(shell) {
    const answer = await shell.send({ call: 'list_local_recordings' });
    assert.ok(Array.isArray(answer.reply), JSON.stringify(answer));
    return answer.reply;
  }

  it('says the audio is kept, tells of it at the next start, and saves it after the next write', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const shell = await start();
    await useLocalBackend(shell);
    const page = await openRecorder(shell);
    await delay(recordSeconds * 1000);
    const { title } = draftRecord();
    const drafted = readFileSync(path.join(draftsDir(), draftAudio()[0]));
    assert.ok(drafted.length > 50_000, `${drafted.length} bytes drafted`);

    // The disk runs full; the stop's save cannot write the audio.
    fillUntil(16 * 1024);
    assert.ok(!(await shell.send({ tray: 'stop_recording' })).error);
    const mark = page.locator('.status-icon.err');
    await mark.waitFor({ timeout: 60000 });
    const said = await mark.getAttribute('title');
    console.log(`the failed mark says: ${said}`);
    assert.match(said, /No space left on device/);
    assert.match(said, /the recording is kept in memory/);
    assert.equal(await mark.getAttribute('aria-label'), said);
    // Listed at once, though nothing of it could be written.
    const [waiting] = await listed(shell);
    assert.equal(waiting?.status, 'failed', JSON.stringify(waiting));
    assert.match(waiting.error, /No space left on device/);

    // The machine goes down with the pill open; the draft stays, as nothing could be written.
    await page.close();
    assert.equal((await shell.signal('SIGKILL')).signal, 'SIGKILL');
    assert.equal(draftAudio().length, 1);

    const again = await start();
    const told = await again.waitFor((m) => m.notification, 60000);
    console.log(`the start tells: ${told.notification.title}: ${told.notification.body}`);
    assert.equal(told.notification.title, 'A recording is kept only as a draft');
    assert.ok(told.notification.body.includes(`"${title}"`), told.notification.body);
    assert.match(told.notification.body, /kept and is saved as soon as \d+ MB are free/);
    const [unsaved] = await listed(again);
    assert.equal(unsaved?.status, 'failed', JSON.stringify(unsaved));
    assert.match(unsaved.error, /No space left on device/);

    // Space again: the program saves the draft by itself, without a recording or a click.
    rmSync(filler());
    const changedFrom = again.seen.length;
    const [kept] = await until(async () => {
      const list = await listed(again);
      return list.length === 1 && list[0].error === undefined && list;
    }, 'the draft saved once there is room');
    assert.equal(kept.status, 'failed', JSON.stringify(kept));
    assert.ok(again.seen.some((m) => m.event === 'vault://changed' && again.seen.indexOf(m) >= changedFrom), 'the library heard of it');
    const audio = await again.send({ call: 'read_recording_audio', args: { id: kept.id } });
    const seconds = decodeStereo(Buffer.from(audio.bytes, 'base64')).length / 2 / 44100;
    console.log(`kept ${seconds.toFixed(2)} s of ${recordSeconds} s recorded`);
    assert.ok(seconds >= recordSeconds - 3, `kept ${seconds} s`);
    assert.equal(draftAudio().length, 0);
  });
});
