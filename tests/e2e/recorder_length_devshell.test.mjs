// The recording keeps all the time it ran, its page in Chromium against the real back end, on
// PulseAudio and on pipewire-pulse: the microphone the back end records is a real source of the
// sound server (a null sink's monitor, remapped, as a device is no monitor), the server's default
// source while the test runs, that a 440 Hz tone plays into, and a 1,000 Hz tone plays into the
// default sink, whose monitor the back end records as the system sound, with a `parecord` of
// each source beside it. The back end's user-interface thread stands
// still for 0.3 s in the middle (as under another X client's server grab). The saved MP3 must be
// as long as the time recorded (within one block) and neither channel may have a silent 50 ms
// stretch where its `parecord` has none.
//
// Not the server's sine source: it hands its samples over two seconds at a time, so its
// microphone could not be held against a parecord.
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
// A player's and a parecord's latency nearer a real device's: PulseAudio's null sink renders ahead
// by the latency its streams ask for (two seconds by default), so a stream opened on its monitor
// would hear a tone begun at the click that much later, as if the microphone had been silent.
const playerLatency = '--latency-msec=200';

const have = (tool) => spawnSync('sh', ['-c', `command -v ${tool}`], { stdio: 'ignore' }).status === 0;
// `server` is a PULSE_SERVER value, or null for the client library's own default.
const pactlOn = (server, ...args) => spawnSync('pactl', [...(server ? ['-s', server] : []), ...args], { encoding: 'utf8' });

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

/** The channel's first frame with sound, from `from` on. */
function firstSound(samples, channels, channel, from = 0) {
  let frame = from;
  while (frame * channels < samples.length && Math.abs(samples[frame * channels + channel]) < soundFloor) frame++;
  return frame;
}

const readRaw = (file) => {
  const raw = readFileSync(file);
  return new Int16Array(raw.buffer, raw.byteOffset, raw.length >> 1);
};

// The sound servers the test runs on: the PulseAudio daemon of the run, and pipewire-pulse beside
// it (tests/integration/pipewire-daemon.sh, which the test command starts).
const soundServers = [
  { name: 'PulseAudio', server: () => process.env.PULSE_SERVER ?? null, missing: 'no PulseAudio daemon answers (tests/integration/pulse-daemon.sh start)' },
  {
    name: 'pipewire-pulse',
    server: () => process.env.VORN_TEST_PIPEWIRE_PULSE_SERVER,
    missing: 'no pipewire-pulse (VORN_TEST_PIPEWIRE_PULSE_SERVER; tests/integration/pipewire-daemon.sh start)',
  },
];

for (const sound of soundServers) {
  describe(`the recording keeps the time it ran (${sound.name})`, () => {
    let server = null;
    let shell = null;
    let browser;
    let folder;
    const modules = [];
    let skipReason = false;
    let earlierSource = '';
    const microphoneSink = `vorn_e2e_mic_${process.pid}`;
    const microphone = `vorn_e2e_microphone_${process.pid}`;
    const pactl = (...args) => pactlOn(server, ...args);

    before(async () => {
      if (!hasFfmpeg) return void (skipReason = missingTool('ffmpeg is not installed'));
      for (const tool of ['pactl', 'paplay', 'parecord'])
        if (!have(tool)) return void (skipReason = missingTool(`${tool} is not installed`));
      server = sound.server();
      if (server === undefined || pactl('info').status !== 0) return void (skipReason = missingTool(sound.missing));
      for (const module of [
        ['module-null-sink', `sink_name=${microphoneSink}`, `rate=${rate}`, 'channels=1'],
        ['module-remap-source', `source_name=${microphone}`, `master=${microphoneSink}.monitor`, 'channels=1', 'source_properties=device.description=E2eMicrophone'],
      ]) {
        const loaded = pactl('load-module', ...module);
        if (loaded.status !== 0) return void (skipReason = missingTool(`the sound server has no ${module[0]}: ${loaded.stderr.trim()}`));
        modules.push(loaded.stdout.trim());
      }
      // The microphone is the server's default source, as on a desktop (pipewire-pulse's is the
      // default sink's monitor otherwise). WirePlumber takes a default it is told only once it has seen the
      // node: told again until the server answers with it. The old default comes back after.
      earlierSource = pactl('get-default-source').stdout.trim();
      await until(
        () => pactl('set-default-source', microphone).status === 0 && pactl('get-default-source').stdout.trim() === microphone,
        'the microphone as the default source',
        10000,
      );
      folder = mkdtempSync(path.join(tmpdir(), 'vorn-recorder-length-'));
      writeFileSync(path.join(folder, 'system.wav'), toneWav(1000, 60));
      writeFileSync(path.join(folder, 'microphone.wav'), toneWav(440, 60));
      // The back end records both sources of that server.
      const soundEnv = { PULSE_SOURCE: microphone, ...(server ? { PULSE_SERVER: server } : {}) };
      shell = await Devshell.start(soundEnv);
      markModelsReady(path.join(shell.home, 'morva'));
      const rid = (await shell.send({ call: 'plugin:store|load', args: { path: 'settings.json', options: { autoSave: true } } })).reply;
      for (const [key, value] of Object.entries({ backend: 'local', recordMicEnabled: true, recordSystemAudioEnabled: true }))
        await shell.send({ call: 'plugin:store|set', args: { rid, key, value } });
      browser = await launchBrowser();
    });

    after(async () => {
      await browser?.close();
      if (shell) assert.equal(await shell.stop(), 0);
      if (earlierSource) pactl('set-default-source', earlierSource);
      for (const module of modules.reverse()) pactl('unload-module', module);
      if (folder) rmSync(folder, { recursive: true, force: true });
    });

    /**
     * Records from the tray with both tones playing and a parecord of each source beside it;
     * `during(states)` runs once the recording runs and returns when the recording may stop.
     * Answers the saved recording's record, its decoded samples (stereo), the seconds from its
     * start to the stop, the two parecords and the page's console. A recording begun soon after
     * another ended would go on with it (a case tried again, the suite's next case): its page is
     * then opened as a start that asks for a new recording opens it (`forceNew`).
     */
    async function record(during) {
      const fresh = (await shell.send({ call: 'list_local_recordings' })).reply.length > 0;
      const sink = pactl('get-default-sink').stdout.trim();
      const serverArgs = server ? ['-s', server] : [];
      const players = [
        spawn('paplay', [...serverArgs, playerLatency, '-d', sink, path.join(folder, 'system.wav')], { stdio: 'ignore' }),
        spawn('paplay', [...serverArgs, playerLatency, '-d', microphoneSink, path.join(folder, 'microphone.wav')], { stdio: 'ignore' }),
      ];
      const beside = { microphone: path.join(folder, 'microphone.raw'), system: path.join(folder, 'system.raw') };
      const recorders = [
        [microphone, beside.microphone],
        [`${sink}.monitor`, beside.system],
      ].map(([source, file]) =>
        spawn('parecord', [...serverArgs, playerLatency, '-d', source, '--raw', '--format=s16le', '--channels=1', `--rate=${rate}`, file], {
          stdio: 'ignore',
        }),
      );
      // The click comes once both sources carry their tones, as a live device's would: a null
      // sink that nobody listened to renders its monitor two seconds ahead, and a stream opened on
      // it then hears its first sound that much late.
      const heard = (file) => {
        try {
          return readRaw(file).some((sample) => Math.abs(sample) >= soundFloor);
        } catch {
          return false;
        }
      };
      let stopSent = 0;
      const heardAtStop = {};
      const pageLog = [];
      const seenBefore = shell.seen.length;
      try {
        await until(() => heard(beside.microphone) && heard(beside.system), 'both tones in their sources', 30000);
        assert.ok(!(await shell.send({ tray: 'start_recording' })).error);
        await shell.waitFor((m) => m.window === 'created' && m.label === 'waveform' && shell.seen.indexOf(m) >= seenBefore);
        const page = await browser.newPage();
        page.on('console', (message) => pageLog.push(message.text()));
        // The window's route and its query follow the "#".
        let url = await shell.windowUrl('waveform');
        if (fresh) url += url.includes('?', url.indexOf('#')) ? '&forceNew=1' : '?forceNew=1';
        await page.goto(url);
        const states = () => shell.seen.slice(seenBefore).filter((m) => m.event === 'recorder://state').map((m) => m.payload);
        await during(states);
        const mark = shell.seen.length;
        stopSent = Date.now();
        // What the parecords heard up to the Stop: the sound server may stumble as the program's
        // streams close, which is no recording's.
        for (const name of ['microphone', 'system']) heardAtStop[name] = readRaw(beside[name]).length;
        await shell.send({ tray: 'stop_recording' });
        await shell.waitFor((m) => m.window === 'destroyed' && m.label === 'waveform' && shell.seen.indexOf(m) >= mark, 180000);
        await page.close();
      } finally {
        for (const child of [...players, ...recorders]) child.kill();
      }
      const recordings = (await shell.send({ call: 'list_local_recordings' })).reply;
      const recording = recordings.reduce((newest, r) => (Date.parse(r.createdAt) > Date.parse(newest.createdAt) ? r : newest));
      const audio = await shell.send({ call: 'read_recording_audio', args: { id: recording.id } });
      const pcm = decodeStereo(Buffer.from(audio.bytes, 'base64'));
      const recorded = (stopSent - Date.parse(recording.createdAt)) / 1000;
      const programLog = shell.seen.slice(seenBefore).filter((m) => typeof m.log === 'string').map((m) => m.log);
      return { recording, pcm, recorded, beside: { microphone: readRaw(beside.microphone).subarray(0, heardAtStop.microphone), system: readRaw(beside.system).subarray(0, heardAtStop.system) }, pageLog, programLog };
    }

    // The parecords beside the program that lost sound themselves: the machine did not keep up
    // with the rig, which says nothing of the program.
    function witnessHoles(beside) {
      const holes = [];
      for (const name of ['microphone', 'system']) {
        const reference = beside[name];
        const stretches = silentStretches(reference, 1, 0, firstSound(reference, 1, 0), reference.length - stretchFrames);
        if (stretches.length > 0) holes.push(`${name}: ${JSON.stringify(stretches)}`);
      }
      return holes;
    }

    it('ten seconds with a real microphone and a stalled user-interface thread decode as the time recorded, both channels whole', async (t) => {
      if (skipReason) return t.skip(skipReason);
      const attempts = 3;
      let result;
      for (let attempt = 1; ; attempt++) {
        result = await record(async (states) => {
          await until(() => states().some((s) => s.phase === 'recording' && s.durationSeconds >= 4), 'four seconds of recording', 60000);
          assert.equal((await shell.send({ call: 'test_stall_ui', args: { milliseconds: 300 } })).error, undefined);
          await until(() => states().some((s) => s.phase === 'recording' && s.durationSeconds >= 11), 'eleven seconds of recording', 60000);
        });
        const holes = witnessHoles(result.beside);
        if (holes.length === 0) break;
        t.diagnostic(`attempt ${attempt}: the parecord beside the program lost sound (${holes.join('; ')}): the rig's, not the program's`);
        if (attempt === attempts) return t.skip(`the parecords beside the program lost sound in ${attempts} attempts: the machine cannot keep up with the rig`);
      }
      const { recording, pcm, recorded, pageLog, programLog } = result;
      t.diagnostic(pageLog.filter((line) => line.startsWith('Recorder') || line.startsWith('Recording') || line.startsWith('The microphone')).join('\n'));
      const frames = pcm.length / 2;
      const decoded = frames / rate;
      t.diagnostic(`${decoded.toFixed(3)} s decoded, ${recorded.toFixed(3)} s recorded, ${recording.durationSeconds} s in the record`);
      // The MP3 adds its encoder's delay and the last frame's rest (under 0.06 s); the stop reaches
      // the page a moment after it was sent.
      assert.ok(decoded <= recorded + blockSeconds + 0.5, `decoded ${decoded} s of ${recorded} s recorded`);
      if (decoded < recorded - blockSeconds) {
        // Only where the sound truly could not be captured (a capture thread read slower than the
        // clock on a loaded machine): then the record holds the audio kept and the
        // program's log says how much was missing.
        assert.ok(Math.abs(recording.durationSeconds - decoded) < 1, `decoded ${decoded} s of ${recorded} s recorded; the record says ${recording.durationSeconds} s`);
        assert.ok(
          programLog.some((line) => line.startsWith('page waveform error: Recording holds ') && line.includes('could not be captured')),
          `decoded ${decoded} s of ${recorded} s recorded, and nothing logged: ${programLog.join('\n')}`,
        );
      } else {
        assert.ok(Math.abs(recording.durationSeconds - recorded) < 1 + blockSeconds, `the record says ${recording.durationSeconds} s of ${recorded} s`);
      }

      for (const [channel, name] of [
        [0, 'microphone'],
        [1, 'system'],
      ]) {
        // The channel from its first sound to the end of the capture (the encoder's last frame
        // aside); the parecord beside it held the tone throughout (above).
        const start = firstSound(pcm, 2, channel);
        assert.ok(start / rate < 0.5, `the ${name} channel's sound begins ${start / rate} s in`);
        assert.deepEqual(silentStretches(pcm, 2, channel, start, frames - Math.round(0.06 * rate)), [], `the ${name} channel`);
      }
    });

    // System sound that stops coming for longer than the page waits for it (the default sink
    // suspended for 3.5 s, as when the server takes the device away): the stretch is silent, and
    // the program's log (not only the page's console) says how long and where.
    it('system audio that never came in time is named in the program\'s log', async (t) => {
      if (skipReason) return t.skip(skipReason);
      if (sound.name !== 'PulseAudio') return t.skip('the log is the same on every sound server');
      const sink = pactl('get-default-sink').stdout.trim();
      const { programLog, pageLog, pcm } = await record(async (states) => {
        await until(() => states().some((s) => s.phase === 'recording' && s.durationSeconds >= 2), 'two seconds of recording', 60000);
        assert.equal(pactl('suspend-sink', sink, '1').status, 0);
        try {
          await until(() => states().some((s) => s.phase === 'recording' && s.durationSeconds >= 6), 'six seconds of recording', 60000);
        } finally {
          pactl('suspend-sink', sink, '0');
        }
        await until(() => states().some((s) => s.phase === 'recording' && s.durationSeconds >= 9), 'nine seconds of recording', 60000);
      });
      // The system sound is back once the sink is: the recording's last three seconds hold it.
      const frames = pcm.length / 2;
      const silent = silentStretches(pcm, 2, 1, firstSound(pcm, 2, 1), frames - Math.round(0.06 * rate));
      assert.ok(silent.length > 0 && silent.every((s) => s.at + s.seconds < frames / rate - 2), JSON.stringify(silent));
      const said = pageLog.find((line) => line.startsWith('Recorder: system audio missing for '));
      assert.ok(said, pageLog.join('\n'));
      assert.ok(programLog.includes(`page waveform error: ${said}`), programLog.join('\n'));
    });
  });
}
