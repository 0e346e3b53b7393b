// Every row of the command table with a body, run through the real program (vorn-devshell:
// the real dispatcher and headless host) with valid arguments, its reply's kind and content
// checked. The rows come from the program itself (the test-hooks command
// `test_command_rows` lists its table): every row must have a body and a case here. The
// cloud and model rows talk to the fake service on 127.0.0.1; the audio rows to the shared
// PulseAudio daemon with its null sink.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { after, before, describe, it } from 'node:test';

import { buildDir, Devshell, root } from './devshell.mjs';

// ---- the rows, as the program lists them ----

async function tableRows(shell) {
  const answer = await shell.send({ call: 'test_command_rows', args: {} });
  assert.ok(Array.isArray(answer.reply?.rows), `test_command_rows: ${JSON.stringify(answer)}`);
  return answer.reply.rows;
}

// ---- the fake service, as its own program ----

async function startFake() {
  const child = spawn(path.join(buildDir, 'vorn-fake-service'), ['--port', '0'], { stdio: ['pipe', 'pipe', 'inherit'] });
  const first = await new Promise((resolve) =>
    readline.createInterface({ input: child.stdout }).once('line', (line) => resolve(JSON.parse(line))),
  );
  return { child, base: first.baseUrl };
}

async function addRoutes(base, routes) {
  const answer = await fetch(`${base}/__fake/routes`, { method: 'POST', body: JSON.stringify(routes) });
  assert.equal(answer.status, 200, await answer.text());
}

async function recordedRequests(base) {
  return (await fetch(`${base}/__fake/requests`)).json();
}

const sha256 = (data) => createHash('sha256').update(data).digest('hex');

// A model lock whose one speech and one notes bundle the fake service serves.
function modelLock(base) {
  const bundle = (folder) => {
    const file = `${folder} weights`;
    const manifest = `${sha256(file)}  model.bin\n`;
    return {
      routes: [
        { method: 'GET', path: `/models/${folder}/v1/SHA256SUMS`, body: manifest },
        { method: 'GET', path: `/models/${folder}/v1/model.bin`, body: file },
      ],
      locked: { folder, prefix: 'v1', installPath: folder, manifestSha256: sha256(manifest), files: ['model.bin'] },
    };
  };
  const speech = bundle('speech');
  const notes = bundle('notes');
  return {
    routes: [...speech.routes, ...notes.routes],
    lock: { schemaVersion: 1, cdnBase: `${base}/models`, speech: [speech.locked], notes: [notes.locked] },
  };
}

function pulseServer() {
  const script = path.join(root, 'tests/integration/pulse-daemon.sh');
  const out = execFileSync(script, ['start'], { encoding: 'utf8' });
  return /PULSE_SERVER=(\S+)/.exec(out)?.[1]?.replace(/^['"]|['"]$/g, '');
}

function toneMp3(dir) {
  const wav = path.join(dir, 'tone.wav');
  const mp3 = path.join(dir, 'tone.mp3');
  execFileSync('sox', ['-n', '-r', '44100', '-c', '2', '-b', '16', wav, 'synth', '3', 'sine', '440']);
  execFileSync('lame', ['--quiet', '-b', '128', wav, mp3]);
  return readFileSync(mp3);
}

// A minisign public key made by the real tool, as the configuration holds it.
function updateKey(dir) {
  execFileSync('minisign', ['-G', '-W', '-f', '-p', path.join(dir, 'u.pub'), '-s', path.join(dir, 'u.sec')], {
    stdio: 'ignore',
  });
  return readFileSync(path.join(dir, 'u.pub')).toString('base64');
}

const isText = (value) => typeof value === 'string' && value.length > 0;
const bytesOf = (answer) => Buffer.from(answer.bytes, 'base64');

// ---- the cases: what to send and what the answer must be ----
// `args` may be a function of the context; `check(answer, ctx)` gets the devshell's line.

const reply = (expected) => (answer) => assert.deepEqual(answer.reply, expected, JSON.stringify(answer));
const error = (expected) => (answer) => assert.equal(answer.error, expected, JSON.stringify(answer));
const replyNull = reply(null);

const cases = {
  // application shell
  platform_capabilities: {
    check: (a) => {
      assert.equal(a.reply.os, 'linux');
      assert.deepEqual(a.reply.localBackend, { supported: true, engine: 'cpp-sidecar' });
    },
  },
  auto_record_supported: { check: reply(true) },
  check_microphone_permission: { check: reply(false) },
  check_screen_capture_permission: { check: reply(true) },
  request_screen_capture_permission: { check: reply(true) },
  share_text_native: {
    args: { text: 'hi', anchor: { x: 1, y: 2, width: 3, height: 4 } },
    check: error('native share is only supported on macOS'),
  },
  start_microphone_capture: { check: error('Microphone capture is only supported on macOS') },
  stop_microphone_capture: { check: replyNull },
  create_onboarding_window: { check: async (a, ctx) => { replyNull(a); assert.ok(await ctx.hasWindow('onboarding')); } },
  create_settings_window: { check: async (a, ctx) => { replyNull(a); assert.ok(await ctx.hasWindow('settings')); } },
  create_library_window: { check: async (a, ctx) => { replyNull(a); assert.ok(await ctx.hasWindow('library')); } },
  open_meeting_picker: { args: { defaultMeetingId: 7 }, check: replyNull },

  // recordings store
  get_vault_dir: { check: (a, ctx) => assert.equal(a.reply, ctx.vault) },
  set_vault_dir: {
    args: (ctx) => ({ path: ctx.vault }),
    check: (a, ctx) => {
      replyNull(a);
      assert.equal(JSON.parse(readFileSync(settingsFile(ctx.shell), 'utf8')).vaultDir, ctx.vault);
      assert.ok(existsSync(path.join(ctx.vault, 'Attachments')));
    },
  },
  local_finalize_recording: {
    args: (ctx) => ({
      audio: { $bytes: ctx.mp3.toString('base64') },
      title: 'Row check',
      createdAt: '2024-05-01T10:30:00Z',
      durationSeconds: 3,
    }),
    check: (a, ctx) => {
      assert.ok(isText(a.reply?.id), JSON.stringify(a));
      ctx.id = a.reply.id;
    },
  },
  list_local_recordings: {
    check: (a, ctx) => assert.deepEqual(a.reply.map((r) => r.id), [ctx.id]),
  },
  local_recording_status: {
    args: (ctx) => ({ id: ctx.id }),
    check: (a) => assert.ok(isText(a.reply?.status), JSON.stringify(a)),
  },
  read_recording_audio: {
    args: (ctx) => ({ id: ctx.id }),
    check: (a, ctx) => assert.ok(bytesOf(a).equals(ctx.mp3), 'the stored audio is the audio sent'),
  },
  read_recording_file: { args: (ctx) => ({ id: ctx.id, kind: 'transcript' }), check: (a) => assert.ok(isText(a.reply)) },
  open_recording_file: {
    args: (ctx) => ({ id: ctx.id, kind: 'transcript' }),
    check: async (a, ctx) => {
      replyNull(a);
      const opened = (await ctx.shell.send({ show: 'opened' })).opened;
      assert.ok(JSON.stringify(opened).includes(ctx.id), JSON.stringify(opened));
    },
  },
  write_recording_note: {
    args: (ctx) => ({ id: ctx.id, markdown: '# Notes\n\nwritten by the row check\n' }),
    check: replyNull,
  },
  read_recording_note: {
    args: (ctx) => ({ id: ctx.id }),
    check: (a) => assert.match(a.reply, /written by the row check/),
  },
  write_recording_note_title: { args: (ctx) => ({ id: ctx.id, title: 'Own title' }), check: replyNull },
  read_recording_note_title: { args: (ctx) => ({ id: ctx.id }), check: reply('Own title') },
  rename_local_recording: {
    args: (ctx) => ({ id: ctx.id, title: 'Renamed row' }),
    check: async (a, ctx) => {
      replyNull(a);
      const audio = await ctx.shell.send({ call: 'read_recording_audio', args: { id: ctx.id } });
      assert.ok(bytesOf(audio).equals(ctx.mp3), 'the audio is still readable after the rename');
      assert.ok(existsSync(path.join(ctx.vault, 'Attachments')));
    },
  },
  retry_local_transcription: { args: (ctx) => ({ id: ctx.id }), check: (a, ctx) => assert.equal(a.reply?.id, ctx.id, JSON.stringify(a)) },
  retry_local_notes: { args: (ctx) => ({ id: ctx.id }), check: replyNull },
  local_recording_id_for_start: {
    args: { createdAt: '2024-06-01T09:00:00Z', forceNew: true },
    check: (a) => assert.ok(isText(a.reply), JSON.stringify(a)),
  },
  buffer_pending_audio: {
    args: { audio: [1, 2, 3], meta: { createdAt: '2024-05-02T08:00:00Z', endAt: '2024-05-02T08:01:00Z', durationSeconds: 60 } },
    check: (a) => assert.ok(isText(a.reply), JSON.stringify(a)),
  },
  list_pending_uploads: {
    check: (a) => assert.deepEqual(a.reply, [{ createdAt: '2024-05-02T08:00:00Z', endAt: '2024-05-02T08:01:00Z', durationSeconds: 60 }]),
  },
  combine_pending_audio: {
    args: { createdAtKeys: ['2024-05-02T08:00:00Z'] },
    check: (a) => assert.deepEqual([...bytesOf(a)], [1, 2, 3]),
  },
  reveal_pending_upload: { args: { createdAt: '2024-05-02T08:00:00Z' }, check: replyNull },
  discard_pending_audio: {
    args: { createdAt: '2024-05-02T08:00:00Z' },
    check: async (a, ctx) => {
      replyNull(a);
      assert.deepEqual((await ctx.shell.send({ call: 'list_pending_uploads' })).reply, []);
    },
  },

  // models
  local_model_status: { check: (a) => assert.equal(a.reply.state, 'ready', JSON.stringify(a)) },
  download_local_stt: {
    check: (a, ctx) => {
      replyNull(a);
      assert.equal(readFileSync(path.join(ctx.models, 'speech', 'model.bin'), 'utf8'), 'speech weights');
    },
  },
  download_local_llm: {
    check: (a, ctx) => {
      replyNull(a);
      assert.equal(readFileSync(path.join(ctx.models, 'notes', 'model.bin'), 'utf8'), 'notes weights');
    },
  },

  // audio capture and recording control
  start_system_audio_capture: { check: replyNull },
  stop_system_audio_capture: { check: replyNull },
  // The recording's sound is the recorder window's alone.
  start_recording_capture: { args: { mode: 'mic' }, check: error('Command start_recording_capture not allowed by ACL') },
  stop_recording_capture: { check: error('Command stop_recording_capture not allowed by ACL') },
  // No recorder page was lost.
  take_lost_recording: { check: reply(null) },
  request_microphone_permission: { check: (a) => assert.equal(typeof a.reply, 'boolean', JSON.stringify(a)) },
  sync_auto_record: { check: replyNull },
  request_mic_monitor_rearm: { check: replyNull },
  set_tray_recording: { args: { isRecording: false, isPaused: false }, check: replyNull },
  get_active_recording_meeting_id: { check: reply(null) },
  start_recording_window: {
    args: { meetingId: 42 },
    check: async (a, ctx) => {
      replyNull(a);
      assert.ok(await ctx.hasWindow('waveform'));
      assert.equal((await ctx.shell.send({ call: 'get_active_recording_meeting_id' })).reply, 42);
    },
  },

  // Only the recorder window may call it; its draft lies in the data root.
  append_recording_draft: {
    window: 'waveform',
    args: {
      draft: { startedAt: '2024-06-02T09:00:00.000Z', recordingStartedAt: '2024-06-02T09:00:00.000Z', title: 'Draft', backend: 'local', durationSeconds: 2 },
      offset: 0,
      audio: [1, 2, 3],
    },
    check: async (a, ctx) => {
      assert.equal(a.reply, 3, JSON.stringify(a));
      const fromMain = await ctx.shell.send({ call: 'append_recording_draft', args: cases.append_recording_draft.args });
      assert.equal(fromMain.error, 'Command append_recording_draft not allowed by ACL');
    },
  },

  discard_recording_draft: {
    window: 'waveform',
    args: { startedAt: '2024-06-02T09:00:00.000Z' },
    check: async (a, ctx) => {
      replyNull(a);
      // The draft the row before made goes, and no late piece makes it again.
      const late = await ctx.shell.send({ call: 'append_recording_draft', window: 'waveform', args: { ...cases.append_recording_draft.args, offset: 3 } });
      assert.equal(late.error, 'draft of a saved recording');
      const fromMain = await ctx.shell.send({ call: 'discard_recording_draft', args: cases.discard_recording_draft.args });
      assert.equal(fromMain.error, 'Command discard_recording_draft not allowed by ACL');
    },
  },

  // Only the recorder window may write to the program's log, and its text stays on its own line.
  log_page_message: {
    window: 'waveform',
    args: { level: 'warn', message: 'Recorder: rows\nipc: forged' },
    check: async (a, ctx) => {
      replyNull(a);
      await ctx.shell.waitFor((m) => m.log === 'page waveform warn: Recorder: rows\\nipc: forged');
      assert.ok(!ctx.shell.seen.some((m) => m.log === 'ipc: forged'));
      const fromMain = await ctx.shell.send({ call: 'log_page_message', args: cases.log_page_message.args });
      assert.equal(fromMain.error, 'Command log_page_message not allowed by ACL');
    },
  },

  // cloud service client
  get_desktop_config: { check: (a) => assert.equal(typeof a.reply, 'object', JSON.stringify(a)) },
  check_session: { check: (a, ctx) => assert.deepEqual(a.reply, { sessionToken: ctx.token }) },
  api_request: {
    args: { method: 'POST', path: '/rows/echo', body: { nested: [1, { two: 2 }] } },
    check: async (a, ctx) => {
      assert.deepEqual(a.reply, { status: 201, data: { created: true } });
      const get = await ctx.shell.send({ call: 'api_request', args: { method: 'GET', path: '/rows/echo' } });
      assert.deepEqual(get.reply, { status: 200, data: { got: true } });
      const seen = (await recordedRequests(ctx.fake.base)).filter((r) => r.path === '/rows/echo');
      assert.deepEqual(seen.map((r) => r.method), ['POST', 'GET']);
      for (const request of seen)
        assert.ok(request.headers.some(([n, v]) => n.toLowerCase() === 'authorization' && v === `Bearer ${ctx.token}`));
      assert.deepEqual(JSON.parse(seen[0].body), { nested: [1, { two: 2 }] });
    },
  },
  upload_file: {
    args: { path: '/rows/upload', fileData: { $bytes: Buffer.from('ID3 upload').toString('base64') }, fileName: 'a.mp3', fields: { k: 'v' } },
    check: async (a, ctx) => {
      assert.deepEqual(a.reply, { status: 200, data: { uploaded: 1 } });
      const seen = (await recordedRequests(ctx.fake.base)).find((r) => r.path === '/rows/upload');
      assert.match(seen.body, /filename="a\.mp3"[\s\S]*ID3 upload[\s\S]*name="k"[\s\S]*v/);
    },
  },
  put_presigned: {
    args: (ctx) => ({ url: `${ctx.fake.base}/rows/put?sig=1`, data: [9, 8, 7], contentType: 'audio/mpeg' }),
    check: async (a, ctx) => {
      assert.equal(a.reply, 200);
      const seen = (await recordedRequests(ctx.fake.base)).find((r) => r.path === '/rows/put');
      assert.equal(seen.method, 'PUT');
    },
  },
  fetch_meeting_audio: {
    args: { meetingId: '12', transcriptId: 'tr-1' },
    check: (a) => assert.equal(bytesOf(a).toString(), 'ID3 meeting audio'),
  },
  google_sign_in: {
    // Answers all-null once the browser has the sign-in page; the outcome follows as an event.
    check: async (a, ctx) => {
      assert.deepEqual(a.reply, { success: null, sessionToken: null, error: null });
      const opened = (await ctx.shell.send({ show: 'opened' })).opened;
      assert.ok(JSON.stringify(opened).includes('https://accounts.example.test/o?step=1'), JSON.stringify(opened));
    },
  },
  cancel_google_sign_in: {
    check: async (a, ctx) => {
      replyNull(a);
      const outcome = await ctx.shell.waitFor((m) => m.event === 'oauth-result');
      assert.equal(outcome.payload.error, 'Sign-in canceled');
    },
  },
  // meetings (the local back end: the tracker stops; the channel starts with the stored token
  // and fails against the fake, which has no /auth/me, so it only backs off)
  sync_meeting_notifications: { check: replyNull },
  stop_meeting_notifications: { check: replyNull },
  sync_tray_meeting: {
    check: async (a, ctx) => {
      replyNull(a);
      const tray = (await ctx.shell.send({ show: 'tray' })).tray;
      assert.ok(!tray.items.some((i) => i.id === 'record_featured'), JSON.stringify(tray));
    },
  },
  show_silence_prompt: {
    args: { subtitle: 'Weekly sync' },
    check: async (a, ctx) => {
      replyNull(a);
      const w = await ctx.windowNamed('silence-prompt');
      assert.equal(w.route, '/silence-prompt?seconds=60&subtitle=Weekly+sync');
    },
  },
  resize_silence_prompt: {
    args: { expanded: true },
    check: async (a, ctx) => {
      replyNull(a);
      assert.equal((await ctx.windowNamed('silence-prompt', (w) => w.height === 102)).width, 386);
    },
  },
  resolve_silence_prompt: {
    args: { stop: false },
    check: async (a, ctx) => {
      replyNull(a);
      await ctx.shell.waitFor((m) => m.event === 'silence-prompt://keep');
      await ctx.shell.waitFor((m) => m.window === 'destroyed' && m.label === 'silence-prompt');
    },
  },
  dismiss_silence_prompt: { check: replyNull },
  show_meeting_switch_prompt: {
    check: async (a, ctx) => {
      replyNull(a);
      assert.equal((await ctx.windowNamed('meeting-switch-prompt')).route, '/meeting-prompt?seconds=30&mode=switch');
    },
  },
  resize_meeting_switch_prompt: { args: { expanded: false }, check: replyNull },
  dismiss_meeting_switch_prompt: {
    check: async (a, ctx) => {
      replyNull(a);
      await ctx.shell.waitFor((m) => m.window === 'destroyed' && m.label === 'meeting-switch-prompt');
    },
  },
  resolve_meeting_switch_prompt: {
    args: { switch: true },
    check: async (a, ctx) => {
      replyNull(a);
      await ctx.shell.waitFor((m) => m.event === 'meeting-switch-prompt://switch');
    },
  },
  resolve_meeting_prompt: { args: { record: true }, check: replyNull },
  resize_meeting_prompt: { args: { expanded: true }, check: replyNull },
  take_pending_meeting_prep: { check: reply(null) },
  sign_out: {
    check: async (a, ctx) => {
      replyNull(a);
      assert.equal((await ctx.shell.send({ call: 'check_session' })).reply, null);
    },
  },

  // updates (the feed offers the running version)
  update_get_state: {
    check: reply({
      last_check_unix: null,
      latest_known: null,
      auto_check_enabled: true,
      skipped_version: null,
      snoozed_until_unix: null,
    }),
  },
  update_check: {
    args: { force: true },
    check: async (a, ctx) => {
      replyNull(a);
      assert.ok(await ctx.hasWindow('update'));
    },
  },
  update_snooze: {
    check: (a, ctx) => {
      replyNull(a);
      assert.equal(typeof JSON.parse(readFileSync(settingsFile(ctx.shell), 'utf8'))['update.snoozed_until_unix'], 'number');
    },
  },
  update_skip_version: {
    args: { version: '0.0.1' },
    check: (a, ctx) => {
      replyNull(a);
      assert.equal(JSON.parse(readFileSync(settingsFile(ctx.shell), 'utf8'))['update.skipped_version'], '0.0.1');
    },
  },
  update_set_auto_check: {
    args: { enabled: false },
    check: (a, ctx) => {
      replyNull(a);
      assert.equal(JSON.parse(readFileSync(settingsFile(ctx.shell), 'utf8'))['update.auto_check_enabled'], false);
    },
  },
  update_install_and_relaunch: { check: error('No update available') },
};

// The order the cases run in: each leaves what later ones need (a recording, a pending
// upload, a session), and the recorder window last, since it makes the vault unchangeable.
const order = [
  'platform_capabilities', 'auto_record_supported', 'check_microphone_permission', 'check_screen_capture_permission',
  'request_screen_capture_permission', 'share_text_native', 'start_microphone_capture', 'stop_microphone_capture',
  'create_onboarding_window', 'create_settings_window', 'create_library_window', 'set_vault_dir', 'get_vault_dir',
  'download_local_stt', 'download_local_llm', 'local_model_status', 'local_finalize_recording',
  'list_local_recordings', 'local_recording_status', 'read_recording_audio', 'read_recording_file',
  'open_recording_file', 'write_recording_note', 'read_recording_note', 'write_recording_note_title',
  'read_recording_note_title', 'rename_local_recording', 'retry_local_transcription', 'retry_local_notes',
  'local_recording_id_for_start', 'buffer_pending_audio', 'list_pending_uploads', 'combine_pending_audio',
  'reveal_pending_upload', 'discard_pending_audio', 'start_system_audio_capture', 'stop_system_audio_capture',
  'start_recording_capture', 'stop_recording_capture', 'take_lost_recording',
  'request_microphone_permission', 'sync_auto_record', 'request_mic_monitor_rearm', 'set_tray_recording',
  'get_active_recording_meeting_id', 'get_desktop_config', 'check_session', 'api_request', 'upload_file',
  'put_presigned', 'fetch_meeting_audio', 'google_sign_in', 'cancel_google_sign_in',
  'sync_meeting_notifications', 'stop_meeting_notifications', 'sync_tray_meeting', 'show_silence_prompt',
  'resize_silence_prompt', 'resolve_silence_prompt', 'dismiss_silence_prompt', 'show_meeting_switch_prompt',
  'resize_meeting_switch_prompt', 'dismiss_meeting_switch_prompt', 'resolve_meeting_switch_prompt',
  'resolve_meeting_prompt', 'resize_meeting_prompt', 'take_pending_meeting_prep', 'sign_out',
  'update_get_state', 'update_check', 'update_snooze', 'update_skip_version', 'update_set_auto_check',
  'update_install_and_relaunch', 'open_meeting_picker', 'start_recording_window', 'append_recording_draft',
  'discard_recording_draft', 'log_page_message',
];

describe('every command row through the real dispatcher', () => {
  let shell;
  let fake;
  const ctx = { token: 'row-token-1' };

  before(async () => {
    fake = await startFake();
    ctx.fake = fake;
    const models = modelLock(fake.base);
    await addRoutes(fake.base, [
      { method: 'GET', path: '/auth/session', json: { ok: true } },
      { method: 'POST', path: '/oauth2/prepare-state', json: { redirectUrl: 'https://accounts.example.test/o?step=1' } },
      { method: 'POST', path: '/rows/echo', status: 201, json: { created: true } },
      { method: 'GET', path: '/rows/echo', json: { got: true } },
      { method: 'POST', path: '/rows/upload', json: { uploaded: 1 } },
      { method: 'PUT', path: '/rows/put', body: '' },
      { method: 'GET', path: '/meeting-notes/12/audio/tr-1', body: 'ID3 meeting audio' },
      { method: 'GET', path: '/desktop/latest.json', json: { version: '0.18.2', platforms: {} } },
      ...models.routes,
    ]);
    const lockDir = mkdtempSync(path.join(tmpdir(), 'vorn-rows-'));
    ctx.lockDir = lockDir;
    const lockFile = path.join(lockDir, 'lock.json');
    writeFileSync(lockFile, JSON.stringify(models.lock));
    const env = {
      VORN_TEST_API_BASE: fake.base,
      VORN_TEST_WEB_APP_BASE: fake.base,
      VORN_TEST_MODEL_LOCK: lockFile,
      VORN_TEST_UPDATE_FEED: `${fake.base}/desktop/latest.json`,
      VORN_TEST_UPDATE_PUBKEY: updateKey(lockDir),
    };
    const pulse = pulseServer();
    if (pulse) env.PULSE_SERVER = pulse;
    shell = await Devshell.start(env);
    ctx.shell = shell;
    ctx.vault = path.join(shell.home, 'vault');
    ctx.models = path.join(shell.home, 'morva', 'models');
    ctx.mp3 = toneMp3(shell.home);
    // The window once it exists and `ready` holds (a task's window work follows its reply).
    ctx.windowNamed = async (label, ready = () => true) => {
      for (let i = 0; i < 200; i++) {
        const found = (await shell.send({ show: 'windows' })).windows.find((w) => w.label === label);
        if (found && ready(found)) return found;
        await new Promise((r) => setTimeout(r, 25));
      }
      assert.fail(`no window ${label} as expected`);
    };
    ctx.hasWindow = async (label) => (await shell.send({ show: 'windows' })).windows.some((w) => w.label === label);
    const rid = (await shell.send({ call: 'plugin:store|load', args: { path: 'settings.json' } })).reply;
    await shell.send({ call: 'plugin:store|set', args: { rid, key: 'backend', value: 'local' } });
    const sid = (await shell.send({ call: 'plugin:store|load', args: { path: 'session.json' } })).reply;
    await shell.send({ call: 'plugin:store|set', args: { rid: sid, key: 'session_token', value: ctx.token } });
  });

  after(async () => {
    const code = await shell?.stop();
    fake?.child.stdin.end();
    if (ctx.lockDir) rmSync(ctx.lockDir, { recursive: true, force: true });
    assert.equal(code, 0);
  });

  it('has a body for every row and a case for every row', async () => {
    const rows = await tableRows(shell);
    assert.equal(rows.length, 79);
    assert.deepEqual(rows.filter((r) => !r.wired).map((r) => r.name), [], 'rows without a body');
    const missing = rows.filter((r) => !cases[r.name]).map((r) => r.name);
    assert.deepEqual(missing, [], 'rows without a case here');
    const unordered = rows.filter((r) => !order.includes(r.name)).map((r) => r.name);
    assert.deepEqual(unordered, [], 'rows with a case that never runs');
    const stray = order.filter((name) => !rows.some((r) => r.name === name));
    assert.deepEqual(stray, [], 'cases for commands the program does not have');
  });

  for (const name of order) {
    it(`runs ${name}`, async () => {
      const c = cases[name];
      assert.ok(c, `no case for ${name}`);
      const args = typeof c.args === 'function' ? c.args(ctx) : c.args ?? {};
      const answer = await shell.send({ call: name, args, ...(c.window ? { window: c.window } : {}) }, 60000);
      await c.check(answer, ctx);
      assert.equal(shell.child.exitCode, null, 'the program is still running');
    });
  }
});

// The application's settings.json (its folder is named by the identifier).
function settingsFile(shell) {
  const config = path.join(shell.home, 'config');
  const folder = readdirSync(config).find((f) => existsSync(path.join(config, f, 'settings.json')));
  assert.ok(folder, 'no settings.json written');
  return path.join(config, folder, 'settings.json');
}
