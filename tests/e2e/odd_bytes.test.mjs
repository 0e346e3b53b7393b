// Names that are not UTF-8 (Linux paths are bytes) through the real program and Chromium: a data
// root, a vault and an install folder named with such bytes. Every reply, event and log line
// that carries one shows it with U+FFFD, a shown path is refused as a vault, and the process
// keeps serving.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { copyFileSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { launchBrowser } from './browser.mjs';
import { buildDir, Devshell } from './devshell.mjs';

const sha256 = (data) => createHash('sha256').update(data).digest('hex');
// `text` with each "\xNN" written as that byte, and how the program shows it.
const bytesOf = (text) => Buffer.from(text.replace(/\\x([0-9a-f]{2})/g, (_, h) => String.fromCharCode(parseInt(h, 16))), 'latin1');
const shownOf = (text) => text.replace(/\\x[0-9a-f]{2}/g, '\uFFFD');

// One host on 127.0.0.1 for the model bundles (whose file never matches its digest) and the
// release feed with a signed package.
class Host {
  constructor(keyDir) {
    this.keyDir = keyDir;
    this.routes = new Map();
    this.server = http.createServer((req, res) => {
      const body = this.routes.get(req.url);
      if (body === undefined) return res.writeHead(404).end();
      res.writeHead(200, { 'Content-Length': Buffer.byteLength(body) }).end(body);
    });
  }
  async start() {
    await new Promise((resolve) => this.server.listen(0, '127.0.0.1', resolve));
    this.base = `http://127.0.0.1:${this.server.address().port}`;
    const weights = 'weights as pinned';
    const manifest = `${sha256(weights)}  model.bin\n`;
    for (const folder of ['speech', 'notes']) {
      this.routes.set(`/models/${folder}/v1/SHA256SUMS`, manifest);
      this.routes.set(`/models/${folder}/v1/model.bin`, 'other bytes');
    }
    const locked = (folder) => ({ folder, prefix: 'v1', installPath: folder, manifestSha256: sha256(manifest), files: ['model.bin'] });
    this.lock = JSON.stringify({ schemaVersion: 1, cdnBase: `${this.base}/models`, speech: [locked('speech')], notes: [locked('notes')] });

    const key = path.join(this.keyDir, 'k');
    execFileSync('minisign', ['-G', '-W', '-f', '-p', `${key}.pub`, '-s', `${key}.sec`], { stdio: 'ignore' });
    // Its contents never matter here: the install stops at the folder it runs from.
    const pkg = path.join(this.keyDir, 'vorn.tar');
    writeFileSync(path.join(this.keyDir, 'vorn'), '#!/bin/sh\n');
    execFileSync('tar', ['-cf', pkg, '-C', this.keyDir, 'vorn']);
    execFileSync('minisign', ['-S', '-s', `${key}.sec`, '-m', pkg, '-t', 'vorn 0.19.0'], { stdio: 'ignore' });
    this.publicKey = readFileSync(`${key}.pub`).toString('base64');
    this.routes.set('/pkg.tar', readFileSync(pkg));
    this.routes.set('/feed.json', JSON.stringify({
      version: '0.19.0',
      pub_date: '2026-12-01T09:00:00Z',
      platforms: { 'linux-x86_64': { url: `${this.base}/pkg.tar`, signature: readFileSync(`${pkg}.minisig`).toString('base64') } },
    }));
  }
  stop() {
    this.server.closeAllConnections();
    return new Promise((resolve) => this.server.close(resolve));
  }
}

describe('names that are not UTF-8', () => {
  let host;
  let browser;
  let keyDir;

  before(async () => {
    keyDir = mkdtempSync(path.join(tmpdir(), 'vorn-bytes-'));
    host = new Host(keyDir);
    await host.start();
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await host?.stop();
    if (keyDir) rmSync(keyDir, { recursive: true, force: true });
  });

  async function pageOf(shell, label) {
    const page = await browser.newPage();
    page.setDefaultTimeout(30000);
    await page.goto(await shell.windowUrl(label));
    await page.waitForFunction(() => window.__VORN_INTERNALS__ !== undefined);
    return page;
  }
  // The page's call: its reply, its refusal as { error }, or { error: 'no answer' } when
  // none comes (a page whose link to the back end broke waits for ever).
  const invoke = (page, command, args = {}) =>
    page.evaluate(async ([c, a]) => {
      const silence = new Promise((resolve) => setTimeout(() => resolve({ error: 'no answer' }), 30000));
      const call = window.__VORN_INTERNALS__.invoke(c, a).then((reply) => ({ reply }), (error) => ({ error }));
      return Promise.race([call, silence]);
    }, [command, args]);

  it('a data root and its vault: paths in replies and events are shown, never taken back', async () => {
    const rootName = 'r\\xe9sum\\xff';
    const lockFile = path.join(keyDir, 'lock.json');
    writeFileSync(lockFile, host.lock);
    const shell = await Devshell.start({ VORN_TEST_MODEL_LOCK: lockFile }, {
      bytes: (home) => ({ env: { MORVA_ROOT: bytesOf(`${home}/${rootName}`) } }),
    });
    const page = await pageOf(shell, 'settings');
    try {
      const shownRoot = `${shell.home}/${shownOf(rootName)}`;
      const vault = `${shownRoot}/vault`;
      assert.deepEqual(await invoke(page, 'get_vault_dir'), { reply: vault });

      // A missing file's error carries the path.
      const id = '2024-05-01T10-30-00Z';
      assert.deepEqual(await invoke(page, 'open_recording_file', { id, kind: 'transcript' }), {
        error: `recording file not found: ${vault}/.vorn/recordings/${id}/transcript.md`,
      });

      // The shown vault names another folder: it is refused, and nothing is made of it.
      const refused = await invoke(page, 'set_vault_dir', { path: vault });
      assert.equal(refused.error,
        `Vault path must be UTF-8 text: the name of ${vault} holds bytes that are not (shown as \uFFFD). Rename the folder or choose another.`);
      const names = readdirSync(shell.home, { encoding: 'buffer' });
      assert.ok(names.some((n) => n.equals(bytesOf(rootName))), 'the data root');
      assert.ok(!names.some((n) => n.equals(Buffer.from(shownOf(rootName)))), 'no look-alike folder');

      // A download whose file fails its digest: the event and the reply carry the path.
      await page.evaluate(async () => {
        const internals = window.__VORN_INTERNALS__;
        window.heard = [];
        const handler = internals.transformCallback((e) => window.heard.push(e.payload));
        await internals.invoke('plugin:event|listen', { event: 'model://stt/error', target: { kind: 'Any' }, handler });
      });
      const failed = await invoke(page, 'download_local_stt');
      const expected = `integrity check failed for ${shownRoot}/models/speech/model.bin: expected ${sha256('weights as pinned')}, got ${sha256('other bytes')}`;
      assert.deepEqual(failed, { error: expected });
      await page.waitForFunction(() => window.heard.length === 1);
      assert.deepEqual(await page.evaluate(() => window.heard), [expected]);
      // The devshell's line of the event (its own pipe: it may come after the page heard it).
      await shell.waitFor((m) => m.event === 'model://stt/error' && m.payload === expected);

      assert.deepEqual(await invoke(page, 'list_local_recordings'), { reply: [] });
    } finally {
      await page.close();
      assert.equal(await shell.stop(), 0);
    }
  });

  it('an install folder: Install Update reports the folder and the program goes on', async () => {
    const folder = 'app\\xff';
    const shell = await Devshell.start({
      VORN_TEST_UPDATE_FEED: `${host.base}/feed.json`,
      VORN_TEST_UPDATE_PUBKEY: host.publicKey,
    }, {
      bytes: (home) => {
        const dir = bytesOf(`${home}/${folder}`);
        mkdirSync(dir);
        const program = Buffer.concat([dir, Buffer.from('/vorn-devshell')]);
        copyFileSync(path.join(buildDir, 'vorn-devshell'), program);
        return { program };
      },
    });
    let page;
    try {
      await shell.send({ tray: 'check_updates' });
      await shell.waitFor((m) => m.window === 'created' && m.label === 'update');
      page = await pageOf(shell, 'update');
      await page.waitForSelector('.install-btn');
      await page.click('.install-btn');
      const message = `this copy of vorn is not an installed release (${shell.home}/${shownOf(folder)}/vorn-devshell); install the new version by hand`;
      const event = await shell.waitFor((m) => m.event === 'update://error');
      assert.deepEqual(event.payload, { message });
      await page.waitForSelector('.error-line');
      // The page's link and the program are still up.
      const state = await invoke(page, 'update_get_state');
      assert.equal(typeof state.reply, 'object', JSON.stringify(state));
      assert.ok((await shell.send({ show: 'windows' })).windows.some((w) => w.label === 'update'));
    } finally {
      await page?.close();
      assert.equal(await shell.stop(), 0);
    }
  });
});
