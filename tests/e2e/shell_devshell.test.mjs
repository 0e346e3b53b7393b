// The application shell through the real program without a display: the command table's
// failure texts, the capability record, the model status, the tray's layouts, the settings
// opener under concurrent calls and the recorder route, checked on the lines the devshell
// writes, byte for byte.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { after, before, describe, it } from 'node:test';

import { buildDir, Devshell, runtimeFolder } from './devshell.mjs';

const speechKey = 'windows/parakeet-tdt-0.6b-v3@v1+windows/speaker-diarization@v1';
const notesKey = 'windows/gemma-3-1b-it-qat-4bit@v3';

// The devshell with every line it wrote kept as text.
async function startShell() {
  const shell = await Devshell.start();
  shell.raw = [];
  readline.createInterface({ input: shell.child.stdout }).on('line', (line) => shell.raw.push(line));
  return shell;
}

// Sends a request and answers the exact text of the line that answers it.
async function rawReply(shell, request) {
  const answer = await shell.send(request);
  const prefix = `{"id":${answer.id},`;
  await waitUntil(() => shell.raw.some((line) => line.startsWith(prefix)));
  return shell.raw.find((line) => line.startsWith(prefix));
}

async function waitUntil(test) {
  for (let i = 0; i < 500 && !test(); i++) await new Promise((resolve) => setImmediate(resolve));
  assert.ok(test(), 'the line never came');
}

// Asks again until the answer holds (the second launch's message arrives on its own).
async function waitFor(check) {
  for (let i = 0; i < 200; i++) {
    if (await check()) return;
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
  assert.fail('the state never came');
}

function markModelsReady(shell) {
  const models = path.join(shell.home, 'morva', 'models');
  mkdirSync(path.join(models, 'llm', 'gemma-3-1b-it-qat-4bit'), { recursive: true });
  writeFileSync(path.join(models, 'manifest.json'), JSON.stringify({ version: speechKey, downloadedAt: 'unix:1' }));
  writeFileSync(path.join(models, 'llm', 'gemma-3-1b-it-qat-4bit', '.complete'), notesKey);
}

async function chooseBackend(shell, backend) {
  const rid = (await shell.send({ call: 'plugin:store|load', args: { path: 'settings.json' } })).reply;
  await shell.send({ call: 'plugin:store|set', args: { rid, key: 'backend', value: backend } });
}

async function trayIds(shell) {
  return (await shell.send({ show: 'tray' })).tray.items.map((item) => item.id);
}

async function windows(shell) {
  return (await shell.send({ show: 'windows' })).windows;
}

describe('the application shell in the devshell', () => {
  let shell;

  before(async () => {
    shell = await startShell();
    await shell.waitFor((m) => m.window === 'created' && m.label === 'settings');
  });

  after(async () => {
    if (shell) assert.equal(await shell.stop(), 0);
  });

  it('starts with the hidden main window and the settings window shown', async () => {
    const list = await windows(shell);
    const main = list.find((w) => w.label === 'main');
    const settings = list.find((w) => w.label === 'settings');
    assert.equal(main.visible, false);
    assert.deepEqual([settings.title, settings.visible, settings.width, settings.height], ['Vorn Settings', true, 450, 800]);
    assert.deepEqual(await trayIds(shell), ['start_recording', 'settings', 'library', 'check_updates', 'quit']);
  });

  it('answers names that are not commands with "not found"', async () => {
    const unknown = await shell.send({ call: 'no_such_command' });
    assert.equal(await rawReply(shell, { call: 'no_such_command' }), `{"id":${unknown.id + 1},"error":"Command no_such_command not found"}`);
    assert.equal(
      await rawReply(shell, { call: 'Platform_Capabilities' }),
      `{"id":${unknown.id + 2},"error":"Command Platform_Capabilities not found"}`,
    );
  });

  it('reads every argument before the body runs', async () => {
    const finalize = await shell.send({
      call: 'local_finalize_recording',
      args: { audio: [1, 2, 3], title: 't', createdAt: '2024-05-01T10:30:00Z' },
    });
    assert.equal(
      finalize.error,
      'invalid args `durationSeconds` for command `local_finalize_recording`: command local_finalize_recording missing required key durationSeconds',
    );
    const fraction = await shell.send({ call: 'open_meeting_picker', args: { defaultMeetingId: 1.5 } });
    assert.equal(
      fraction.error,
      'invalid args `defaultMeetingId` for command `open_meeting_picker`: invalid type: floating point `1.5`, expected i64',
    );
    const text = await shell.send({ call: 'open_meeting_picker', args: { defaultMeetingId: '12' } });
    assert.equal(
      text.error,
      'invalid args `defaultMeetingId` for command `open_meeting_picker`: invalid type: string "12", expected i64',
    );
    // Without a sign-in the cloud back end's gate says no, after bringing the settings forward.
    const none = await shell.send({ call: 'open_meeting_picker', args: { defaultMeetingId: null } });
    assert.equal(none.error, 'sign-in required');
    await shell.waitFor((m) => m.event === 'tray://show-sign-in-prompt' && m.target === '*');
  });

  it('answers the fixed capability record', async () => {
    const expected =
      '{"os":"linux","localBackend":{"supported":true,"engine":"cpp-sidecar"},"systemAudio":{"supported":true,"settingsUrl":null},' +
      '"autoRecord":{"supported":true},"nativeShare":{"supported":false},"notificationSettingsUrl":null,"microphoneSettingsUrl":null}';
    const line = await rawReply(shell, { call: 'platform_capabilities' });
    assert.match(line, /^\{"id":\d+,"reply":/);
    assert.equal(line.slice(line.indexOf('"reply":') + 8, -1), expected);
  });

  it('reports the local models from their markers', async () => {
    const fresh = await rawReply(shell, { call: 'local_model_status' });
    assert.ok(fresh.endsWith(',"reply":{"state":"not_downloaded","llmReady":false}}'), fresh);
    markModelsReady(shell);
    const ready = await rawReply(shell, { call: 'local_model_status' });
    assert.ok(ready.endsWith(`,"reply":{"state":"ready","version":"${speechKey}","llmReady":true}}`), ready);
  });

  it('gives one settings window for two openers at once', async () => {
    await shell.send({ close: 'settings' });
    const first = shell.send({ call: 'create_settings_window' });
    const second = shell.send({ call: 'create_settings_window' });
    assert.deepEqual([(await first).reply, (await second).reply], [null, null]);
    const settings = (await windows(shell)).filter((w) => w.label === 'settings');
    assert.equal(settings.length, 1);
    assert.equal(settings[0].visible, true);
  });

  it('brings the settings window forward when the program is launched again', async () => {
    await shell.send({ close: 'settings' });
    assert.equal((await windows(shell)).find((w) => w.label === 'settings').visible, false);
    const env = {
      ...process.env,
      HOME: shell.home,
      XDG_CONFIG_HOME: path.join(shell.home, 'config'),
      XDG_RUNTIME_DIR: runtimeFolder(shell.home),
      MORVA_ROOT: path.join(shell.home, 'morva'),
    };
    const second = spawn(path.join(buildDir, 'vorn-devshell'), [], { env, stdio: ['pipe', 'ignore', 'ignore'] });
    const code = await new Promise((resolve) => second.once('exit', resolve));
    assert.equal(code, 0);
    await waitFor(async () => (await windows(shell)).find((w) => w.label === 'settings').visible);
  });

  it('opens the recorder beside the library with the local back end and follows the tray', async () => {
    await chooseBackend(shell, 'local');
    assert.equal((await shell.send({ call: 'create_library_window' })).reply, null);
    const start = await shell.send({ call: 'start_recording_window', args: { meetingId: 42, forceNew: true } });
    assert.equal(start.reply, null);
    const recorder = (await windows(shell)).find((w) => w.label === 'waveform');
    assert.equal(recorder.route, '/waveform?meetingId=42&forceNew=1&pillHidden=1');
    await shell.waitFor((m) => m.event === 'recording://started' && JSON.stringify(m.payload) === '{"meetingId":42}');
    assert.equal((await shell.send({ call: 'get_active_recording_meeting_id' })).reply, 42);

    const recording = ['pause_recording', 'stop_recording', 'settings', 'library', 'check_updates'];
    assert.deepEqual(await trayIds(shell), recording);
    await shell.send({ call: 'set_tray_recording', args: { isRecording: true, isPaused: true } });
    assert.deepEqual(await trayIds(shell), ['resume_recording', ...recording.slice(1)]);
    await shell.send({ call: 'set_tray_recording', args: { isRecording: true, isPaused: false } });
    assert.deepEqual(await trayIds(shell), recording);
    await shell.send({ call: 'set_tray_recording', args: { isRecording: false, isPaused: false } });
    assert.deepEqual(await trayIds(shell), ['start_recording', 'settings', 'library', 'check_updates', 'quit']);
    assert.equal((await shell.send({ call: 'get_active_recording_meeting_id' })).reply, null);
  });

  it('asks before quitting while the recorder window is still open', async () => {
    await shell.send({ dialog: false });
    assert.equal((await shell.send({ tray: 'quit' })).done, true);
    // Still running: it answers.
    assert.equal((await shell.send({ call: 'auto_record_supported' })).reply, true);
  });
});
