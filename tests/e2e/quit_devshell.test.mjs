// Quitting through the real program: the tray's quit lets a running notes job write its
// note before the process ends, while the devshell's end of input stays a forced quit.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { describe, it } from 'node:test';

import { Devshell } from './devshell.mjs';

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

describe('quitting', () => {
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
    rmSync(shell.home, { recursive: true, force: true });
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
