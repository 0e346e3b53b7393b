// The meeting detail pane inside the library window with the local back end, in Chromium against
// the real program: a new recording followed from "transcribing" to notes ready through the status poll, the personal
// note's autosave and its flush when another recording is picked, a note that cannot be read
// (never written over, loaded again when its tab shows again), and playback of the stored MP3.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { launchBrowser } from './browser.mjs';
import { Devshell } from './devshell.mjs';
import { openLibrary, recordingId, setSettings } from './library_fixtures.mjs';
import { recordCalls, until } from './page_calls.mjs';
import { hasFfmpeg, toneMp3 } from './recorder_media.mjs';

const seconds = 6;

// The folder of a recording: the one below the data root whose name is the id and holds meta.json.
function recordingFolder(dir, id) {
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    if (!entry.isDirectory()) continue;
    const full = path.join(dir, entry.name);
    if (entry.name === id && existsSync(path.join(full, 'meta.json'))) return full;
    const inner = recordingFolder(full, id);
    if (inner) return inner;
  }
  return null;
}

describe('meeting detail with the local back end', () => {
  let shell;
  let browser;
  let page;
  let folder;
  let audio;
  let skip = false;
  let calls;
  const callsOf = (cmd) => calls.filter((c) => c.cmd === cmd);
  const models = () => path.join(shell.home, 'morva', 'models');

  // Answers when the transcription has ended, which a gate of the stand-in companion may hold up.
  const finalize = (createdAt) =>
    shell.send({
      call: 'local_finalize_recording',
      args: { audio: { $bytes: audio.toString('base64') }, title: `Take ${createdAt}`, createdAt, durationSeconds: seconds, appendTo: null, forceNew: true },
    }, 120000);

  const pane = () => page.locator('.meeting-detail');
  const tab = (key) => page.locator(`[data-tab="${key}"]`);

  // Picks a recording in the library's list as the user does (the list is read again first, as
  // when the window gains the focus), and waits until the pane shows it. Rows are told apart by
  // their start: the generated notes rename the recordings.
  async function pick(createdAt) {
    const start = new Date(createdAt);
    const clock = `${start.getUTCHours()}:${String(start.getUTCMinutes()).padStart(2, '0')}`;
    const day = start.toLocaleDateString('en-US', { timeZone: 'UTC', month: 'short', day: 'numeric', year: 'numeric' });
    const row = page.locator('.meeting-row', { hasText: clock });
    if ((await row.count()) === 0) await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await row.click();
    await pane().locator('.detail-header__subtitle', { hasText: day }).waitFor();
    return recordingId(start);
  }

  before(async () => {
    if (!hasFfmpeg) return void (skip = 'ffmpeg is not installed');
    folder = mkdtempSync(path.join(tmpdir(), 'vorn-detail-e2e-'));
    audio = toneMp3(folder, seconds);
    shell = await Devshell.start();
    await setSettings(shell, { backend: 'local' });
    browser = await launchBrowser(['--autoplay-policy=no-user-gesture-required']);
    page = await openLibrary(shell, browser, (fresh) => (calls = recordCalls(fresh)));
    await page.locator('.up-next').waitFor();
  });

  after(async () => {
    await browser?.close();
    if (shell) assert.equal(await shell.stop(), 0);
    if (folder) rmSync(folder, { recursive: true, force: true });
  });

  it('follows a new recording from transcribing to notes ready', async (t) => {
    if (skip) return t.skip(skip);
    const gates = { transcribe: path.join(folder, 'transcribe-gate'), notes: path.join(folder, 'notes-gate') };
    mkdirSync(models(), { recursive: true });
    writeFileSync(path.join(models(), 'stand-in.json'), JSON.stringify({ transcribe: { waitFor: gates.transcribe }, notes: { waitFor: gates.notes } }));
    const finalized = finalize('2024-05-01T10:30:00Z');
    await until(() => existsSync(`${gates.transcribe}.waiting`), 'the transcription to wait at its gate');
    const id = await pick('2024-05-01T10:30:00Z');

    await until(() => pane().getByText('Generating Transcript').isVisible(), '"Generating Transcript"');
    assert.equal(await tab('mynote').getAttribute('aria-selected'), 'true');
    assert.equal(await tab('transcript').getAttribute('aria-disabled'), 'true');
    assert.equal(await tab('note').getAttribute('aria-disabled'), 'true');

    writeFileSync(gates.transcribe, '');
    await until(() => existsSync(`${gates.notes}.waiting`), 'the notes job to wait at its gate');
    await until(() => pane().getByText('Generating AI Notes').isVisible(), '"Generating AI Notes"');
    assert.equal(await tab('transcript').getAttribute('aria-disabled'), 'false');
    assert.equal(await tab('mynote').getAttribute('aria-selected'), 'true');

    writeFileSync(gates.notes, '');
    await until(async () => (await tab('note').getAttribute('aria-disabled')) === 'false', 'the AI Notes tab to be enabled');
    assert.equal(await pane().getByRole('status').count(), 0);
    assert.equal((await finalized).reply?.id, id, 'the recording was finalized');
    // The notes run names the recording, which the pane takes as a rename: its fresh load asks
    // the status once more, and then the polling ends (no call for longer than its 2 s period).
    await until(async () => {
      const polls = callsOf('local_recording_status').length;
      await page.waitForTimeout(2500);
      return callsOf('local_recording_status').length === polls;
    }, 'the polling to end');

    await tab('note').click();
    assert.ok((await pane().locator('.ai-notes').innerText()).trim().length > 0, 'the generated notes show');
    await tab('transcript').click();
    assert.match(await pane().locator('.transcript').innerText(), /Speaker/);
  });

  it('plays the stored MP3 to its duration', async (t) => {
    if (skip) return t.skip(skip);
    await tab('transcript').click();
    await pane().getByRole('button', { name: '▶ Play' }).click();
    const player = pane().locator('audio.audio-el');
    await player.waitFor();
    const duration = await until(() => player.evaluate((el) => (Number.isFinite(el.duration) && el.duration > 0 ? el.duration : 0)), 'the audio duration');
    assert.ok(Math.abs(duration - seconds) < 0.5, `duration ${duration}`);
  });

  it('saves the note once, 700 ms after typing stops, and flushes it when another recording is picked', async (t) => {
    if (skip) return t.skip(skip);
    await finalize('2024-05-02T09:00:00Z');
    const first = { id: await pick('2024-05-01T10:30:00Z') };
    await tab('mynote').click();
    const editor = pane().locator('.meeting-notes-prosemirror');
    await editor.click();
    calls.length = 0;
    await page.keyboard.type('hello', { delay: 60 });
    const typedAt = Date.now();
    const write = await until(() => callsOf('write_recording_note')[0], 'the autosave');
    assert.ok(write.at - typedAt >= 600, `saved ${write.at - typedAt} ms after the last key`);
    assert.equal(write.args.markdown, 'hello');
    await page.waitForTimeout(1500);
    assert.equal(callsOf('write_recording_note').length, 1, 'one save');

    // Typing on and picking the other recording at once: the change goes to the first one before the second loads.
    await editor.click();
    await page.keyboard.press('End');
    await page.keyboard.type(' world');
    calls.length = 0;
    await pick('2024-05-02T09:00:00Z');
    const writeIndex = calls.findIndex((c) => c.cmd === 'write_recording_note');
    assert.ok(writeIndex >= 0, 'the switch saved the note');
    assert.deepEqual(calls[writeIndex].args, { id: first.id, markdown: 'hello world' });
    const firstFolder = recordingFolder(path.join(shell.home, 'morva'), first.id);
    assert.equal(readFileSync(path.join(firstFolder, 'user-note.md'), 'utf8'), 'hello world');
    // The second recording opens on its AI notes; its own note loads when its tab shows.
    await tab('mynote').click();
    await until(() => callsOf('read_recording_note').length > 0, 'the second note to load');
    const readIndex = calls.findIndex((c) => c.cmd === 'read_recording_note');
    assert.ok(readIndex > writeIndex, 'saved before the next note loaded');
  });

  it('never writes over a note that failed to load, and loads it again when its tab shows again', async (t) => {
    if (skip) return t.skip(skip);
    const noteFile = path.join(recordingFolder(path.join(shell.home, 'morva'), recordingId(new Date('2024-05-01T10:30:00Z'))), 'user-note.md');
    const unreadable = Buffer.from([0x6b, 0x65, 0x70, 0x74, 0xff, 0xfe]);
    writeFileSync(noteFile, unreadable);
    const before = statSync(noteFile).mtimeMs;

    await pick('2024-05-01T10:30:00Z');
    await tab('mynote').click();
    await pane().locator('.my-notes__failed').waitFor();
    assert.equal(await pane().locator('.meeting-notes-prosemirror').count(), 0, 'no editor to type into');
    calls.length = 0;
    await pick('2024-05-02T09:00:00Z');
    await pick('2024-05-01T10:30:00Z');
    await tab('mynote').click();
    await pane().locator('.my-notes__failed').waitFor();
    assert.equal(callsOf('write_recording_note').length, 0);
    assert.deepEqual(readFileSync(noteFile), unreadable);
    assert.equal(statSync(noteFile).mtimeMs, before);

    writeFileSync(noteFile, 'readable again');
    await tab('transcript').click();
    await tab('mynote').click();
    await until(async () => (await pane().locator('.meeting-notes-prosemirror').count()) === 1, 'the editor after the retried load');
    assert.equal(await pane().locator('.meeting-notes-prosemirror').innerText(), 'readable again');
  });
});
