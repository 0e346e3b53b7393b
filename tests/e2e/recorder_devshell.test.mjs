// The recorder against the real back end on the headless host: the tray's "Start Recording"
// opens the pill, the back end records a 440 Hz tone played into the microphone (a null sink's
// monitor, the program's default source) and a 1,000 Hz tone played into the default PulseAudio
// sink; the tray's stop ends it as a finalized local recording. Needs the back end's
// system-audio and local-transcription commands and a PulseAudio daemon; the test says which of
// them it is waiting for when it skips. The short automatic recording needs only the window, the
// tray, the recordings list and the sound server.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { launchBrowser } from './browser.mjs';
import { Devshell, markModelsReady } from './devshell.mjs';
import { until } from './page_calls.mjs';
import { FakeService } from './library_fixtures.mjs';
import { decodeStereo, hasFfmpeg, mp3Frames, toneStrength, toneWav } from './recorder_media.mjs';
import { TestMicrophone } from './test_microphone.mjs';
import { missingTool } from './tools.mjs';

const notServed = (answer) => typeof answer.error === 'string' && answer.error.startsWith('Command ') && answer.error.endsWith(' not found');

describe('recorder against the real back end', () => {
  let service;
  let shell;
  let browser;
  let folder;
  let microphone;
  let skipReason = false;
  let fullFlowSkip = false;
  let settingsRid;

  const setSettings = async (values) => {
    for (const [key, value] of Object.entries(values)) {
      await shell.send({ call: 'plugin:store|set', args: { rid: settingsRid, key, value } });
    }
  };

  before(async () => {
    if (!hasFfmpeg) return void (skipReason = missingTool('ffmpeg is not installed'));
    folder = mkdtempSync(path.join(tmpdir(), 'vorn-recorder-e2e-'));
    const opened = TestMicrophone.open(folder, 440);
    if (!opened.microphone) return void (skipReason = missingTool(opened.reason));
    microphone = opened.microphone;
    // The web service of the cloud backend's case: the session is good, the upload's pre-sign
    // is refused.
    service = await FakeService.start();
    await service.routes([
      { method: 'GET', path: '/auth/session', status: 200, json: { ok: true } },
      { method: 'POST', path: '/desktop/meetings/audio/presign', status: 404, json: { error: 'Not Found' } },
    ]);
    shell = await Devshell.start({ VORN_TEST_API_BASE: service.baseUrl, ...microphone.env });
    const probes = [
      ['local transcription', { call: 'local_recording_id_for_start', args: { createdAt: '2024-01-01T00:00:00Z', forceNew: true } }],
      ['system audio', { call: 'stop_system_audio_capture' }],
    ];
    const missing = [];
    for (const [name, request] of probes) if (notServed(await shell.send(request))) missing.push(name);
    if (missing.length > 0) fullFlowSkip = `the back end does not serve ${missing.join(' and ')} yet`;

    writeFileSync(path.join(folder, 'system.wav'), toneWav(1000, 30));
    markModelsReady(path.join(shell.home, 'morva'));
    settingsRid = (await shell.send({ call: 'plugin:store|load', args: { path: 'settings.json', options: { autoSave: true } } })).reply;
    await setSettings({ backend: 'local', recordMicEnabled: true });
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    if (shell) assert.equal(await shell.stop(), 0);
    await service?.stop();
    microphone?.close();
    if (folder) rmSync(folder, { recursive: true, force: true });
  });

  const states = () => shell.seen.filter((m) => m.event === 'recorder://state').map((m) => m.payload);
  async function recordings() {
    const answer = await shell.send({ call: 'list_local_recordings' });
    assert.ok(Array.isArray(answer.reply), `list_local_recordings: ${JSON.stringify(answer)}`);
    return answer.reply;
  }

  async function openPillFromTray(suffix = '', start = { tray: 'start_recording' }) {
    const seenBefore = shell.seen.length;
    const started = await shell.send(start);
    assert.ok(!started.error, JSON.stringify(started));
    await shell.waitFor((m) => m.window === 'created' && m.label === 'waveform' && shell.seen.indexOf(m) >= seenBefore);
    const page = await browser.newPage();
    page.on('pageerror', (error) => console.error('page error:', error));
    await page.goto((await shell.windowUrl('waveform')) + suffix);
    return page;
  }

  const destroyed = (after) => shell.waitFor((m) => m.window === 'destroyed' && m.label === 'waveform' && shell.seen.indexOf(m) >= after, 180000);

  it('records the microphone left and the system audio right into a finalized recording', async (t) => {
    if (skipReason || fullFlowSkip) return t.skip(skipReason || fullFlowSkip);
    await setSettings({ recordSystemAudioEnabled: true });
    const player = spawn('paplay', [path.join(folder, 'system.wav')], { stdio: 'ignore' });
    try {
      const page = await openPillFromTray();
      await until(() => states().some((s) => s.phase === 'recording' && s.durationSeconds >= 6), 'six seconds of recording');
      const mark = shell.seen.length;
      // Two stops at nearly the same moment give one finalize.
      await Promise.all([shell.send({ tray: 'stop_recording' }), shell.send({ emit: 'tray://stop-recording', payload: null, window: 'main' })]);
      await destroyed(mark);
      await page.close();
    } finally {
      player.kill();
    }

    const list = await recordings();
    assert.equal(list.length, 1);
    const [recording] = list;
    assert.equal(recording.status, 'done');
    assert.ok(recording.hasTranscript);
    const transcript = (await shell.send({ call: 'read_recording_file', args: { id: recording.id, kind: 'transcript' } })).reply;
    assert.ok(typeof transcript === 'string' && transcript.trim() !== '');
    const notes = await until(async () => {
      const status = (await shell.send({ call: 'local_recording_status', args: { id: recording.id } })).reply;
      return status?.notesStatus !== 'pending' && status;
    }, 'the notes');
    assert.equal(notes.notesStatus, 'ready');
    assert.ok(recording.title.trim() !== '');

    const audio = await shell.send({ call: 'read_recording_audio', args: { id: recording.id } });
    const bytes = Buffer.from(audio.bytes, 'base64');
    for (const tag of ['ID3', 'Xing', 'Info']) assert.equal(bytes.includes(tag), false, `no ${tag}`);
    const frames = mp3Frames(bytes);
    assert.ok(frames.every((f) => f.mode === 0 && f.mainDataBegin === 0), 'plain stereo, main_data_begin 0');
    const pcm = decodeStereo(bytes);
    const seconds = pcm.length / 2 / 44100;
    const duration = recording.durationSeconds;
    assert.ok(seconds >= duration && seconds <= duration + 1.2, `decoded ${seconds}s for ${duration}s`);
    assert.ok(toneStrength(pcm, 0, 440) > 10 * toneStrength(pcm, 1, 440), 'microphone on the left');
    assert.ok(toneStrength(pcm, 1, 1000) > 10 * toneStrength(pcm, 0, 1000), 'system audio on the right');
  });

  it('a Start during a save records the second meeting while the first one is transcribed', async (t) => {
    if (skipReason || fullFlowSkip) return t.skip(skipReason || fullFlowSkip);
    await setSettings({ recordSystemAudioEnabled: false });
    const before = (await recordings()).length;
    // The first recording's transcription waits at a gate until the test opens it.
    const gate = path.join(folder, 'first-transcription');
    writeFileSync(path.join(shell.home, 'morva', 'models', 'stand-in.json'), JSON.stringify({ transcribe: { waitFor: gate } }));
    const since = (mark) => shell.seen.slice(mark);
    const recordedFor = (mark, seconds) => () =>
      since(mark).some((m) => m.event === 'recorder://state' && m.payload.phase === 'recording' && m.payload.durationSeconds >= seconds);

    // The first meeting is a recording of its own (a recording of an earlier test may have
    // ended less than 300 s ago, which a tray start would append to).
    const first = shell.seen.length;
    const firstPage = await openPillFromTray('', { call: 'start_recording_window', args: { forceNew: true } });
    await until(recordedFor(first, 3), 'three seconds of the first meeting');
    await shell.send({ tray: 'stop_recording' });
    await until(() => existsSync(`${gate}.waiting`), 'the first transcription to wait at its gate');

    // A Start while the first one is saved: the pill of the second meeting takes its place. The
    // first is still "transcribing", so the second is not appended to it.
    const second = shell.seen.length;
    const secondPage = await openPillFromTray();
    assert.ok(since(second).some((m) => m.window === 'destroyed' && m.label === 'waveform'), 'the first pill went');
    await until(recordedFor(second, 5), 'five seconds of the second meeting');
    const stopped = shell.seen.length;
    await shell.send({ tray: 'stop_recording' });
    await destroyed(stopped);
    assert.ok(!existsSync(gate), 'the first transcription still waits');

    writeFileSync(gate, '');
    const both = await until(async () => {
      const list = await recordings();
      return list.length === before + 2 && list.every((r) => r.status === 'done') && list;
    }, 'both recordings done');
    const [later, earlier] = [...both].sort((a, b) => b.createdAt.localeCompare(a.createdAt));
    for (const recording of [earlier, later]) {
      const notes = await until(async () => {
        const status = (await shell.send({ call: 'local_recording_status', args: { id: recording.id } })).reply;
        return status?.notesStatus !== 'pending' && status;
      }, `the notes of ${recording.id}`);
      assert.equal(notes.notesStatus, 'ready', JSON.stringify(notes));
    }
    // The second recording is whole: its audio is as long as it was recorded.
    assert.ok(later.durationSeconds >= 5, JSON.stringify(later));
    assert.ok(earlier.durationSeconds >= 3, JSON.stringify(earlier));
    const audio = await shell.send({ call: 'read_recording_audio', args: { id: later.id } });
    const seconds = decodeStereo(Buffer.from(audio.bytes, 'base64')).length / 2 / 44100;
    assert.ok(seconds >= later.durationSeconds && seconds <= later.durationSeconds + 1.2, `decoded ${seconds}s for ${later.durationSeconds}s`);
    await firstPage.close();
    await secondPage.close();
  });

  it('drops an automatic recording stopped within 15 s', async (t) => {
    if (skipReason) return t.skip(skipReason);
    // The microphone alone: this part needs nothing of the back end beyond the window, the tray and
    // the capture.
    await setSettings({ recordSystemAudioEnabled: false });
    const listed = !notServed(await shell.send({ call: 'list_local_recordings' }));
    const before = listed ? (await recordings()).length : 0;
    const page = await openPillFromTray('?auto=1');
    await until(() => states().at(-1)?.phase === 'recording', 'the recording');
    const mark = shell.seen.length;
    // The pill hears the microphone monitor's stop only once its start is over, a moment after
    // it shows the recording (a stop sent before is not heard): the stop is sent again until the
    // window goes, and the stop flow takes the first it hears.
    const gone = () => shell.seen.slice(mark).some((m) => m.window === 'destroyed' && m.label === 'waveform');
    await until(async () => gone() || void (await shell.send({ emit: 'auto-record://stop', payload: null, window: 'main' })), 'the stop heard');
    await destroyed(mark);
    await page.close();
    if (listed) assert.equal((await recordings()).length, before);
    assert.equal(states().at(-1).phase, 'closed');
    assert.ok(!shell.seen.slice(mark).some((m) => m.event === 'recorder://state' && m.payload.phase === 'uploading'));
  });

  it('drops an automatic recording stopped within 15 s after its audio began to reach the back end', async (t) => {
    if (skipReason || fullFlowSkip) return t.skip(skipReason || fullFlowSkip);
    await setSettings({ recordSystemAudioEnabled: false, backend: 'local' });
    const before = (await recordings()).length;
    const drafts = path.join(shell.home, 'morva', 'drafts');
    const draftNames = () => (existsSync(drafts) ? readdirSync(drafts).filter((n) => n.endsWith('.mp3')) : []);
    const draftsBefore = draftNames().length;
    const page = await openPillFromTray('?auto=1');
    // The draft has its first pieces once the recording is past its first hand-over.
    await until(() => states().some((s) => s.phase === 'recording' && s.durationSeconds >= 4) && draftNames().length > draftsBefore, 'a draft of four seconds');
    const mark = shell.seen.length;
    const gone = () => shell.seen.slice(mark).some((m) => m.window === 'destroyed' && m.label === 'waveform');
    await until(async () => gone() || void (await shell.send({ emit: 'auto-record://stop', payload: null, window: 'main' })), 'the stop heard');
    await destroyed(mark);
    await page.close();
    // The draft goes, and is not kept: the window's end keeps an open draft as an interrupted
    // recording (and removes it once the recording is written), which is not to be listed.
    await until(() => draftNames().length === draftsBefore, 'the draft gone');
    assert.equal((await recordings()).length, before);
  });

  it('a refused cloud upload ends in the failed phase, its audio listed under pending uploads', async (t) => {
    if (skipReason) return t.skip(skipReason);
    await setSettings({ recordSystemAudioEnabled: false, backend: 'morva' });
    const session = (await shell.send({ call: 'plugin:store|load', args: { path: 'session.json', options: { autoSave: true } } })).reply;
    await shell.send({ call: 'plugin:store|set', args: { rid: session, key: 'session_token', value: 'fixture-token' } });
    await shell.send({ call: 'plugin:store|save', args: { rid: session } });
    try {
      // (The tray's "Start Recording" opens the meeting picker for the cloud backend.)
      const opened = shell.seen.length;
      const page = await openPillFromTray('', { call: 'start_recording_window', args: {} });
      const recorded = () => shell.seen.slice(opened).some((m) => m.event === 'recorder://state' && m.payload.phase === 'recording' && m.payload.durationSeconds >= 2);
      await until(recorded, 'two seconds of this recording');
      const mark = shell.seen.length;
      await shell.send({ tray: 'stop_recording' });
      const since = () => shell.seen.slice(mark);
      await until(() => since().some((m) => m.event === 'recorder://state' && m.payload.phase === 'failed'), 'the failed phase');
      // The pill stays open with its choices, but no recording runs any more: the settings may
      // change the backend again.
      assert.ok(since().some((m) => m.event === 'recording://state' && m.payload === false), 'recording://state false');
      assert.equal((await shell.send({ show: 'windows' })).windows.some((w) => w.label === 'waveform'), true);
      const pending = (await shell.send({ call: 'list_pending_uploads' })).reply;
      assert.equal(pending.length, 1, JSON.stringify(pending));
      assert.ok(pending[0].durationSeconds >= 2, JSON.stringify(pending[0]));
      const presigns = (await service.requests()).filter((r) => r.path === '/desktop/meetings/audio/presign');
      assert.equal(presigns.length, 1);
      await page.close();
    } finally {
      await setSettings({ backend: 'local' });
    }
  });
});
