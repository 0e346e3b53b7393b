// Quitting through the real program: the tray's quit lets a running notes job write its
// note before the process ends and stops every other task and thread within its bound,
// while the devshell's end of input stays a forced quit.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { describe, it } from 'node:test';

import { Devshell, removeHome } from './devshell.mjs';

const speechKey = 'windows/parakeet-tdt-0.6b-v3@v1+windows/speaker-diarization@v1';
const notesKey = 'windows/gemma-3-1b-it-qat-4bit@v3';

function markModelsReady(models) {
  mkdirSync(path.join(models, 'llm', 'gemma-3-1b-it-qat-4bit'), { recursive: true });
  writeFileSync(path.join(models, 'manifest.json'), JSON.stringify({ version: speechKey, downloadedAt: 'unix:1' }));
  writeFileSync(path.join(models, 'llm', 'gemma-3-1b-it-qat-4bit', '.complete'), notesKey);
}

function toneMp3(dir) {
  const wav = path.join(dir, 'tone.wav');
  const mp3 = path.join(dir, 'tone.mp3');
  execFileSync('sox', ['-n', '-r', '44100', '-c', '2', '-b', '16', wav, 'synth', '2', 'sine', '440']);
  execFileSync('lame', ['--quiet', '-b', '128', wav, mp3]);
  return readFileSync(mp3);
}

async function until(test, what) {
  for (let i = 0; i < 400; i++) {
    if (test()) return;
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
  assert.fail(`${what} never happened`);
}

// Notes generation writes the recording's vault note.
const notesWritten = (vault) => existsSync(vault) && readdirSync(vault).some((f) => f.endsWith('.md'));

// A service on 127.0.0.1 that takes requests and never answers them; `requested` resolves
// once a whole request head has arrived.
async function silentService() {
  const sockets = [];
  let heard;
  const requested = new Promise((resolve) => { heard = resolve; });
  const server = net.createServer((socket) => {
    sockets.push(socket);
    let head = '';
    socket.on('data', (chunk) => {
      head += chunk.toString('latin1');
      if (head.includes('\r\n\r\n')) heard();
    });
    socket.on('error', () => {});
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    base: `http://127.0.0.1:${server.address().port}`,
    requested,
    close: () => { for (const s of sockets) s.destroy(); server.close(); },
  };
}

const logs = (shell) => shell.seen.filter((m) => typeof m.log === 'string').map((m) => m.log);

describe('quitting', () => {
  it('from the tray stops every running task and thread within the bound, then exits with 0', async () => {
    const service = await silentService();
    // A bound no scheduler delay reaches: a task that ignores its stop fails the check below
    // ("still running after"), never the clock.
    const bound = 20000;
    const shell = await Devshell.start({ VORN_TEST_API_BASE: service.base, VORN_TEST_QUIT_BOUND_MS: String(bound) });
    // The microphone monitor's loop runs once this has answered.
    assert.equal((await shell.send({ call: 'sync_auto_record' })).reply, null);
    // A network call that never gets its answer (nobody waits for its reply line).
    shell.child.stdin.write(`${JSON.stringify({ id: 'pending', call: 'api_request', args: { method: 'GET', path: '/never' } })}\n`);
    await service.requested;

    const exited = new Promise((resolve) => shell.child.once('exit', resolve));
    assert.equal((await shell.send({ tray: 'quit' })).done, true);
    assert.equal(await exited, 0);
    const lines = logs(shell);
    const stopping = lines.find((l) => l.startsWith('quit: stopping '));
    assert.ok(stopping, lines.join('\n'));
    const stopped = stopping.slice('quit: stopping '.length).split(', ');
    for (const name of ['mic-monitor', 'run_auto_update_checks', 'api_request', 'devshell-input'])
      assert.ok(stopped.includes(name), `${name} was not stopped: ${stopping}`);
    // Logged after every member had left, before the loop ended and the process exited.
    const end = lines.slice(lines.indexOf(stopping)).find((l) => l.startsWith('quit: every task ended') || l.startsWith('quit: still running'));
    assert.equal(end, 'quit: every task ended', lines.join('\n'));
    service.close();
    removeHome(shell.home);
  });

  it('from the tray waits for a running notes job to write its note', async () => {
    const shell = await Devshell.start();
    const models = path.join(shell.home, 'morva', 'models');
    markModelsReady(models);
    const gate = path.join(shell.home, 'notes-gate');
    // The next notes run waits for the gate file (writing <gate>.waiting first).
    writeFileSync(path.join(models, 'stand-in.json'), JSON.stringify({ notes: { waitFor: gate } }));
    const vault = (await shell.send({ call: 'get_vault_dir' })).reply;

    const finalized = await shell.send(
      {
        call: 'local_finalize_recording',
        args: { audio: { $bytes: toneMp3(shell.home).toString('base64') }, title: 'Quit check', createdAt: '2024-05-01T10:30:00Z', durationSeconds: 2 },
      },
      30000,
    );
    assert.ok(finalized.reply?.id, JSON.stringify(finalized));
    await until(() => existsSync(`${gate}.waiting`), 'the notes job starting');
    assert.equal(notesWritten(vault), false);

    const exited = new Promise((resolve) => shell.child.once('exit', resolve));
    assert.equal((await shell.send({ tray: 'quit' })).done, true);
    // The loop has ended; the process waits for the notes job, which the gate lets finish. A
    // process that ended at once would never write the note.
    writeFileSync(gate, '');
    assert.equal(await exited, 0);
    assert.ok(notesWritten(vault), 'the note was written before the process ended');
    removeHome(shell.home);
  });

  it('at the end of the devshell input is forced: it does not wait for the notes job', async () => {
    const shell = await Devshell.start();
    const models = path.join(shell.home, 'morva', 'models');
    markModelsReady(models);
    const gate = path.join(shell.home, 'notes-gate');
    writeFileSync(path.join(models, 'stand-in.json'), JSON.stringify({ notes: { waitFor: gate } }));
    const finalized = await shell.send(
      {
        call: 'local_finalize_recording',
        args: { audio: { $bytes: toneMp3(shell.home).toString('base64') }, title: 'Forced', createdAt: '2024-05-01T11:30:00Z', durationSeconds: 2 },
      },
      30000,
    );
    assert.ok(finalized.reply?.id, JSON.stringify(finalized));
    await until(() => existsSync(`${gate}.waiting`), 'the notes job starting');
    // Never opened: a forced quit ends at once all the same.
    assert.equal(await shell.stop(), 0);
  });
});
