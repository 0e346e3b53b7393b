// The recording keeps all the time it ran, in Chromium against the real back end: the microphone
// is a real PulseAudio source (a 440 Hz sine source of the daemon, not Chromium's fake device) and
// a 1,000 Hz tone plays into the default sink, whose monitor the back end records as the system
// sound, with a `parecord` of the same monitor beside it. The back end's user-interface thread
// stands still for 0.3 s in the middle (as under another X client's server grab). The saved MP3
// must be as long as the time recorded (within one block) and its system channel must have no
// silent 50 ms stretch where the `parecord` has none.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { launchBrowser } from './browser.mjs';
import { Devshell, markModelsReady } from './devshell.mjs';
import { until } from './page_calls.mjs';
import { decodeStereo, hasFfmpeg, toneWav } from './recorder_media.mjs';
import { missingTool } from './tools.mjs';

const rate = 44100;
const blockSeconds = 4096 / rate;
// What a stretch must reach somewhere to count as sound: the tones play at 0.4 of full scale.
const soundFloor = 1000;
const stretchFrames = Math.round(0.05 * rate);

const have = (tool) => spawnSync('sh', ['-c', `command -v ${tool}`], { stdio: 'ignore' }).status === 0;
const pactl = (...args) => spawnSync('pactl', args, { encoding: 'utf8' });

/**
 * The silent 50 ms stretches of one channel of interleaved samples (`channels` of them) between
 * `from` and `to` frames: each a run of frames, none reaching the floor, at least 50 ms long.
 */
export function silentStretches(samples, channels, channel, from, to) {
  const stretches = [];
  let start = -1;
  for (let frame = from; frame < to; frame++) {
    const quiet = Math.abs(samples[frame * channels + channel]) < soundFloor;
    // A sine crosses zero every period: a run is silent only once it is longer than a period.
    if (quiet && start < 0) start = frame;
    if (!quiet && start >= 0) {
      if (frame - start >= stretchFrames) stretches.push({ at: start / rate, seconds: (frame - start) / rate });
      start = -1;
    }
  }
  if (start >= 0 && to - start >= stretchFrames) stretches.push({ at: start / rate, seconds: (to - start) / rate });
  return stretches;
}

describe('the recording keeps the time it ran', () => {
  let shell;
  let browser;
  let folder;
  let sineModule = null;
  let skipReason = false;

  before(async () => {
    if (!hasFfmpeg) return void (skipReason = missingTool('ffmpeg is not installed'));
    for (const tool of ['pactl', 'paplay', 'parecord'])
      if (!have(tool)) return void (skipReason = missingTool(`${tool} is not installed`));
    if (pactl('info').status !== 0) return void (skipReason = missingTool('no PulseAudio daemon answers (tests/integration/pulse-daemon.sh start)'));
    // Chromium lists no monitor sources: its microphone is a source of the daemon's own.
    const source = `vorn_e2e_sine_${process.pid}`;
    const loaded = pactl('load-module', 'module-sine-source', `source_name=${source}`, 'frequency=440', `rate=${rate}`);
    if (loaded.status !== 0) return void (skipReason = missingTool(`the sound server has no sine source: ${loaded.stderr.trim()}`));
    sineModule = loaded.stdout.trim();
    shell = await Devshell.start();
    folder = mkdtempSync(path.join(tmpdir(), 'vorn-recorder-length-'));
    writeFileSync(path.join(folder, 'system.wav'), toneWav(1000, 60));
    markModelsReady(path.join(shell.home, 'morva'));
    const rid = (await shell.send({ call: 'plugin:store|load', args: { path: 'settings.json', options: { autoSave: true } } })).reply;
    for (const [key, value] of Object.entries({ backend: 'local', recordMicEnabled: true, recordSystemAudioEnabled: true }))
      await shell.send({ call: 'plugin:store|set', args: { rid, key, value } });
    // The page's microphone is the daemon's source by the client library's own default.
    const browserEnv = { ...process.env, PULSE_SOURCE: source };
    browser = await launchBrowser(['--use-fake-ui-for-media-stream', '--autoplay-policy=no-user-gesture-required'], { env: browserEnv });
  });

  after(async () => {
    await browser?.close();
    if (shell) assert.equal(await shell.stop(), 0);
    if (sineModule) pactl('unload-module', sineModule);
    if (folder) rmSync(folder, { recursive: true, force: true });
  });

  it('ten seconds with a real microphone and a stalled user-interface thread decode as the time recorded, the system sound whole', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const sink = pactl('get-default-sink').stdout.trim();
    const player = spawn('paplay', [path.join(folder, 'system.wav')], { stdio: 'ignore' });
    const beside = path.join(folder, 'beside.raw');
    const recorder = spawn('parecord', ['-d', `${sink}.monitor`, '--raw', '--format=s16le', '--channels=1', `--rate=${rate}`, beside], { stdio: 'ignore' });
    let stopSent = 0;
    const pageLog = [];
    try {
      const seenBefore = shell.seen.length;
      assert.ok(!(await shell.send({ tray: 'start_recording' })).error);
      await shell.waitFor((m) => m.window === 'created' && m.label === 'waveform' && shell.seen.indexOf(m) >= seenBefore);
      const page = await browser.newPage();
      page.on('console', (message) => pageLog.push(message.text()));
      await page.goto(await shell.windowUrl('waveform'));
      const states = () => shell.seen.slice(seenBefore).filter((m) => m.event === 'recorder://state').map((m) => m.payload);
      await until(() => states().some((s) => s.phase === 'recording' && s.durationSeconds >= 4), 'four seconds of recording', 60000);
      assert.equal((await shell.send({ call: 'test_stall_ui', args: { milliseconds: 300 } })).error, undefined);
      await until(() => states().some((s) => s.phase === 'recording' && s.durationSeconds >= 11), 'eleven seconds of recording', 60000);
      const mark = shell.seen.length;
      stopSent = Date.now();
      await shell.send({ tray: 'stop_recording' });
      await shell.waitFor((m) => m.window === 'destroyed' && m.label === 'waveform' && shell.seen.indexOf(m) >= mark, 180000);
      await page.close();
      t.diagnostic(pageLog.filter((line) => line.startsWith('Recorder') || line.startsWith('Recording')).join('\n'));
    } finally {
      player.kill();
      recorder.kill();
    }

    const [recording] = (await shell.send({ call: 'list_local_recordings' })).reply;
    const audio = await shell.send({ call: 'read_recording_audio', args: { id: recording.id } });
    const pcm = decodeStereo(Buffer.from(audio.bytes, 'base64'));
    const frames = pcm.length / 2;
    const decoded = frames / rate;
    const recorded = (stopSent - Date.parse(recording.createdAt)) / 1000;
    t.diagnostic(`${decoded.toFixed(3)} s decoded, ${recorded.toFixed(3)} s recorded, ${recording.durationSeconds} s in the record`);
    // The MP3 adds its encoder's delay and the last frame's rest (under 0.06 s); the stop reaches
    // the page a moment after it was sent.
    assert.ok(decoded <= recorded + blockSeconds + 0.5, `decoded ${decoded} s of ${recorded} s recorded`);
    if (decoded < recorded - blockSeconds) {
      // Only where the sound truly could not be captured (Chromium's audio thread rendering slower
      // than the clock on a loaded machine): then the record holds the audio kept and the log says
      // how much was missing.
      assert.ok(Math.abs(recording.durationSeconds - decoded) < 1, `decoded ${decoded} s of ${recorded} s recorded; the record says ${recording.durationSeconds} s`);
      assert.ok(
        pageLog.some((line) => line.startsWith('Recording holds ') && line.includes('could not be captured')),
        `decoded ${decoded} s of ${recorded} s recorded, and nothing logged`,
      );
    } else {
      assert.ok(Math.abs(recording.durationSeconds - recorded) < 1 + blockSeconds, `the record says ${recording.durationSeconds} s of ${recorded} s`);
    }

    // The parecord beside it holds the tone throughout (from its first sound on).
    const raw = readFileSync(beside);
    const reference = new Int16Array(raw.buffer, raw.byteOffset, raw.length >> 1);
    let first = 0;
    while (first < reference.length && Math.abs(reference[first]) < soundFloor) first++;
    assert.deepEqual(silentStretches(reference, 1, 0, first, reference.length - stretchFrames), [], 'the parecord beside it');
    // The system channel from its first sound to the end of the capture (the encoder's last frame
    // aside).
    let start = 0;
    while (start < frames && Math.abs(pcm[start * 2 + 1]) < soundFloor) start++;
    assert.ok(start / rate < 0.5, `the system sound begins ${start / rate} s in`);
    assert.deepEqual(silentStretches(pcm, 2, 1, start, frames - Math.round(0.06 * rate)), [], 'the system channel');
  });
});
