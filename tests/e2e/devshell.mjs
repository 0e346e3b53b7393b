// Starts the real program's headless host (vorn-devshell) with browser pages and
// talks to it in its JSON-lines protocol.
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

import { waitBoundMs } from './page_calls.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const root = path.resolve(here, '../..');
export const buildDir = process.env.VORN_BUILD_DIR ?? path.join(root, 'build');

// What "models marked ready" means to the back end: the speech manifest and the notes marker
// holding the keys of the embedded model lock.
const speechKey = 'windows/parakeet-tdt-0.6b-v3@v1+windows/speaker-diarization@v1';
const notesKey = 'windows/gemma-3-1b-it-qat-4bit@v3';

export function markModelsReady(dataRoot) {
  const llm = path.join(dataRoot, 'models', 'llm', 'gemma-3-1b-it-qat-4bit');
  mkdirSync(llm, { recursive: true });
  writeFileSync(path.join(dataRoot, 'models', 'manifest.json'), JSON.stringify({ version: speechKey, downloadedAt: '2024-01-01T00:00:00Z' }));
  writeFileSync(path.join(llm, '.complete'), notesKey);
}

// A printf format that makes exactly `bytes` (Node hands a child only text; names that are
// not UTF-8 go through a shell).
function printfFormat(bytes) {
  let out = '';
  for (const b of bytes) {
    const plain = b >= 0x20 && b < 0x7f && !"'\\%".includes(String.fromCharCode(b));
    out += plain ? String.fromCharCode(b) : `\\${b.toString(8).padStart(3, '0')}`;
  }
  return out;
}

// The program's runtime folder (XDG_RUNTIME_DIR), where its sockets go: `home` itself, unless
// its path leaves too little of the 108 bytes a socket's address holds for the names put
// there (a long TMPDIR); then a short folder of its own under /tmp, the same one for the
// same home (a second launch finds the first there), removed with the home (removeHome).
function shortRuntimeFolder(home) {
  const roomForNames = 40;  // "app.vorn.desktop.sock", "dconf/user", ...
  if (Buffer.byteLength(home) + 1 + roomForNames <= 107) return null;
  return path.join('/tmp', `vorn-${createHash('sha256').update(home).digest('hex').slice(0, 12)}`);
}

export function runtimeFolder(home) {
  const folder = shortRuntimeFolder(home);
  if (!folder) return home;
  mkdirSync(folder, { recursive: true, mode: 0o700 });
  return folder;
}

export function removeHome(home) {
  const runtime = shortRuntimeFolder(home);
  if (runtime) rmSync(runtime, { recursive: true, force: true });
  rmSync(home, { recursive: true, force: true });
}

export class Devshell {
  // `bytes(home)` may answer { env: {NAME: Buffer}, program: Buffer }: environment values and
  // the program's path as raw bytes.
  // `home` starts the program again over the home (and data root) of an earlier run.
  static async start(extraEnv = {}, { bytes, home: earlier } = {}) {
    const home = earlier ?? mkdtempSync(path.join(tmpdir(), 'vorn-e2e-'));
    const env = {
      ...process.env,
      HOME: home,
      XDG_CONFIG_HOME: path.join(home, 'config'),
      XDG_RUNTIME_DIR: runtimeFolder(home),
      MORVA_ROOT: path.join(home, 'morva'),
      VORN_PAGES_PORT: '0',
      // The stand-in companion, whose faults the tests plan; a test may name another.
      VORN_TEST_COMPANION: path.join(buildDir, 'tests', 'morva-stt'),
      ...extraEnv,
    };
    const raw = bytes ? bytes(home) : {};
    const program = raw.program ?? Buffer.from(path.join(buildDir, 'vorn-devshell'));
    const exports = Object.entries(raw.env ?? {})
      .map(([name, value]) => `export ${name}="$(printf '${printfFormat(value)}')"; `)
      .join('');
    const child = raw.env || raw.program
      ? spawn('/bin/sh', ['-c', `${exports}exec "$(printf '${printfFormat(program)}')"`], { env, stdio: ['pipe', 'pipe', 'inherit'] })
      : spawn(path.join(buildDir, 'vorn-devshell'), [], { env, stdio: ['pipe', 'pipe', 'inherit'] });
    const shell = new Devshell(child, home);
    const line = await shell.waitFor((m) => typeof m.log === 'string' && m.log.startsWith('pages: serving on '));
    shell.base = line.log.slice('pages: serving on '.length).replace(/\/$/, '');
    await shell.waitFor((m) => m.window === 'created' && m.label === 'main');
    return shell;
  }

  constructor(child, home) {
    this.child = child;
    this.home = home;
    this.seen = [];
    this.waiters = [];
    this.nextId = 1;
    readline.createInterface({ input: child.stdout }).on('line', (text) => {
      const message = JSON.parse(text);
      this.seen.push(message);
      for (const waiter of [...this.waiters]) {
        if (waiter.match(message)) {
          this.waiters.splice(this.waiters.indexOf(waiter), 1);
          waiter.resolve(message);
        }
      }
    });
  }

  // The first message (already seen or still to come) that matches.
  waitFor(match, timeoutMs = waitBoundMs) {
    const found = this.seen.find(match);
    if (found) return Promise.resolve(found);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('devshell: no matching line in time')), timeoutMs);
      this.waiters.push({ match, resolve: (m) => { clearTimeout(timer); resolve(m); } });
    });
  }

  // Sends one request and answers the line with its id.
  async send(request, timeoutMs) {
    const id = this.nextId++;
    this.child.stdin.write(JSON.stringify({ id, ...request }) + '\n');
    return this.waitFor((m) => m.id === id, timeoutMs);
  }

  async windowUrl(label) {
    const answer = await this.send({ show: 'windows' });
    return answer.windows.find((w) => w.label === label)?.url;
  }

  async stop({ keepHome = false } = {}) {
    // A program that already ended (killed, aborted) answers its code (null for a signal) at once.
    const gone = this.child.exitCode !== null || this.child.signalCode !== null;
    const ended = gone ? Promise.resolve(this.child.exitCode) : new Promise((resolve) => this.child.once('exit', resolve));
    this.child.stdin.end();
    const code = await ended;
    if (!keepHome) removeHome(this.home);
    return code;
  }

  // Sends the program a signal and answers how it ended: { code, signal }.
  async signal(name) {
    const ended = new Promise((resolve) => this.child.once('exit', (code, signal) => resolve({ code, signal })));
    this.child.kill(name);
    return ended;
  }
}
