// The fakes of tests/fakes as programs on 127.0.0.1: the web service with its /__fake/ admin
// routes, and the model host that serves generated model bundles with the lock pinning them.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

import { buildDir } from './devshell.mjs';

// Starts a program that prints one JSON line when it serves and stops when its input ends.
function startProgram(name, args) {
  const child = spawn(path.join(buildDir, name), args, { stdio: ['pipe', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: child.stdout });
    lines.once('line', (text) => resolve({ child, info: JSON.parse(text) }));
    child.once('exit', (code) => reject(new Error(`${name} ended with ${code} before serving`)));
  });
}

async function stopProgram(child) {
  const ended = new Promise((resolve) => child.once('exit', resolve));
  child.stdin.end();
  await ended;
}

export class FakeServiceProgram {
  static async start(routes = []) {
    const dir = mkdtempSync(path.join(tmpdir(), 'vorn-fake-service-'));
    const file = path.join(dir, 'routes.json');
    writeFileSync(file, JSON.stringify(routes));
    const { child, info } = await startProgram('vorn-fake-service', ['--routes', file]);
    return new FakeServiceProgram(child, info.baseUrl, dir);
  }

  constructor(child, baseUrl, dir) {
    this.child = child;
    this.baseUrl = baseUrl;
    this.dir = dir;
  }

  async route(routes) {
    const answer = await fetch(`${this.baseUrl}/__fake/routes`, { method: 'POST', body: JSON.stringify(routes) });
    if (!answer.ok) throw new Error(`fake service refused the routes: ${await answer.text()}`);
  }

  async requests() {
    return (await fetch(`${this.baseUrl}/__fake/requests`)).json();
  }

  async stop() {
    await stopProgram(this.child);
    rmSync(this.dir, { recursive: true, force: true });
  }
}

export class ModelHostProgram {
  static async start(bytes = 256 * 1024) {
    const dir = mkdtempSync(path.join(tmpdir(), 'vorn-model-host-'));
    const lockFile = path.join(dir, 'model-lock.json');
    const { child, info } = await startProgram('vorn-fake-model-host', ['--lock-out', lockFile, '--bytes', String(bytes)]);
    return new ModelHostProgram(child, lockFile, info.cdnBase, dir);
  }

  constructor(child, lockFile, cdnBase, dir) {
    this.child = child;
    this.lockFile = lockFile;
    this.cdnBase = cdnBase;
    this.dir = dir;
  }

  async stop() {
    await stopProgram(this.child);
    rmSync(this.dir, { recursive: true, force: true });
  }
}
