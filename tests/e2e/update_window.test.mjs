// The update window in Chromium through the browser pages: the real program on the headless
// host checks a release feed served on 127.0.0.1 and opens its update window, for an optional
// and a mandatory update, and shows the download's progress and its failure.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { launchBrowser } from './browser.mjs';
import { assertNoCutText } from './text_fit.mjs';
import { Devshell } from './devshell.mjs';

const screenshots = process.env.VORN_SCREENSHOT_DIR ?? path.join(tmpdir(), 'vorn-screenshots');

// The release host: the feed, and a package that sends its first half and then waits until
// the test lets it break off.
class ReleaseHost {
  constructor() {
    this.feed = null;
    this.package = Buffer.alloc(200_000, 7);
    this.held = [];
    this.server = http.createServer((req, res) => {
      if (req.url === '/desktop/latest.json') {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(this.feed));
      } else if (req.url === '/packages/vorn.tar') {
        res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': this.package.length });
        res.write(this.package.subarray(0, this.package.length * 0.42));
        this.held.push(res);
      } else {
        res.writeHead(404).end();
      }
    });
  }
  async start() {
    await new Promise((resolve) => this.server.listen(0, '127.0.0.1', resolve));
    this.base = `http://127.0.0.1:${this.server.address().port}`;
  }
  offer(version, { mandatory = false, notes } = {}) {
    this.feed = {
      version,
      notes,
      pub_date: '2026-12-01T09:00:00Z',
      mandatory,
      platforms: { 'linux-x86_64': { url: `${this.base}/packages/vorn.tar`, signature: 'AAAA' } },
    };
  }
  breakOff() {
    for (const res of this.held.splice(0)) res.destroy();
  }
  async stop() {
    this.breakOff();
    this.server.closeAllConnections();
    await new Promise((resolve) => this.server.close(resolve));
  }
}

// A minisign public key made by the real tool (the feed's packages are never valid here).
function publicKey() {
  const dir = mkdtempSync(path.join(tmpdir(), 'vorn-e2e-key-'));
  execFileSync('minisign', ['-G', '-W', '-f', '-p', path.join(dir, 'k.pub'), '-s', path.join(dir, 'k.sec')], {
    stdio: 'ignore',
  });
  const key = readFileSync(path.join(dir, 'k.pub')).toString('base64');
  rmSync(dir, { recursive: true, force: true });
  return key;
}

describe('update window', () => {
  let host;
  let shell;
  let browser;

  before(async () => {
    mkdirSync(screenshots, { recursive: true });
    host = new ReleaseHost();
    await host.start();
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await host?.stop();
  });

  async function openUpdateWindow() {
    shell = await Devshell.start({
      VORN_TEST_UPDATE_FEED: `${host.base}/desktop/latest.json`,
      VORN_TEST_UPDATE_PUBKEY: publicKey(),
    });
    await shell.send({ tray: 'check_updates' });
    await shell.waitFor((m) => m.window === 'created' && m.label === 'update');
    const page = await browser.newPage({ viewport: { width: 450, height: 600 } });
    await page.goto(await shell.windowUrl('update'));
    await page.waitForSelector('.update-window .title');
    return page;
  }

  async function texts(page, selector) {
    return page.$$eval(selector, (nodes) => nodes.map((n) => n.textContent.replace(/\s+/g, ' ').trim()));
  }

  it('offers an optional update with its notes, installs it with progress and shows the failure', async () => {
    host.offer('0.19.0', { notes: '## Faster start\n- The recorder opens **sooner**.\n- Fixes for `system audio`.' });
    const page = await openUpdateWindow();
    try {
      assert.deepEqual(await texts(page, '.title'), ['What’s new for Vorn?']);
      assert.deepEqual(await texts(page, '.subtitle'), ['Version 0.19.0 is ready. You have 0.18.2.']);
      assert.deepEqual(await texts(page, '.release-notes h2'), ['Faster start']);
      assert.deepEqual(await texts(page, '.actions a, .actions button'), ['Skip', 'Later', 'Install Update']);
      await assertNoCutText(page, 'the update window');
      await page.screenshot({ path: path.join(screenshots, 'update-optional.png') });

      await page.click('.install-btn');
      await page.waitForFunction(() => document.querySelector('.progress-copy')?.textContent.includes('42%'));
      assert.deepEqual(await texts(page, '.progress-copy span'), ['Downloading update', '42%']);
      await assertNoCutText(page, 'the update window while downloading');
      assert.deepEqual(await texts(page, '.actions'), []);
      await page.screenshot({ path: path.join(screenshots, 'update-downloading.png') });

      host.breakOff();
      await page.waitForSelector('.error-line');
      assert.deepEqual(await texts(page, '.error-line'), ['Download interrupted. Try again?']);
      await page.screenshot({ path: path.join(screenshots, 'update-failed.png') });

      // The window of an optional update closes.
      await shell.send({ close: 'update' });
      await shell.waitFor((m) => m.window === 'destroyed' && m.label === 'update');
    } finally {
      await page.close();
      assert.equal(await shell.stop(), 0);
    }
  });

  it('shows a mandatory update without Skip and Later and keeps its window open', async () => {
    host.offer('0.20.0', { mandatory: true });
    const page = await openUpdateWindow();
    try {
      assert.deepEqual(await texts(page, '.notes-empty'), ['Release notes aren’t available for this update.']);
      assert.deepEqual(await texts(page, '.actions a, .actions button'), ['Install Update']);
      await page.screenshot({ path: path.join(screenshots, 'update-mandatory.png') });
      await shell.send({ close: 'update' });
      const windows = await shell.send({ show: 'windows' });
      assert.ok(windows.windows.some((w) => w.label === 'update'), 'the close was refused');
    } finally {
      await page.close();
      assert.equal(await shell.stop(), 0);
    }
  });

  it('says the program is up to date when the feed offers nothing newer', async () => {
    host.offer('0.18.2');
    const page = await openUpdateWindow();
    try {
      assert.deepEqual(await texts(page, '.title'), ['Vorn is up to date']);
      assert.deepEqual(await texts(page, '#current-version'), ['You’re on the latest version']);
      assert.deepEqual(await texts(page, '.actions button'), ['Done']);
      await assertNoCutText(page, 'the update window without an update');
      await page.screenshot({ path: path.join(screenshots, 'update-current.png') });
    } finally {
      await page.close();
      assert.equal(await shell.stop(), 0);
    }
  });
});

describe('an automatic check that the feed refuses', () => {
  let feed;
  let shell;
  let browser;

  before(async () => {
    feed = http.createServer((req, res) => res.writeHead(503).end());
    await new Promise((resolve) => feed.listen(0, '127.0.0.1', resolve));
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    if (shell) assert.equal(await shell.stop(), 0);
    feed?.closeAllConnections();
    await new Promise((resolve) => feed?.close(resolve));
  });

  it('leaves the About card idle with its button enabled and opens no window', async () => {
    // The cloud service too answers at once (with the same refusal), so the settings page has
    // its listeners well before the first automatic check.
    const base = `http://127.0.0.1:${feed.address().port}`;
    shell = await Devshell.start({
      VORN_TEST_UPDATE_FEED: `${base}/desktop/latest.json`,
      VORN_TEST_UPDATE_PUBKEY: publicKey(),
      VORN_TEST_API_BASE: base,
    });
    const page = await browser.newPage();
    await page.goto(await shell.windowUrl('settings'));
    await page.waitForSelector('[data-test="update-status"]');
    // The first automatic check runs 10 s after the start, with nobody asking for it.
    await shell.waitFor((m) => typeof m.log === 'string' && m.log.startsWith('[update_manager] check failed: '), 30_000);
    await page.waitForFunction(() => {
      const button = document.querySelector('.update-controls button');
      return button?.textContent.trim() === 'Check for Updates' && !button.disabled;
    }, null, { timeout: 5_000 });
    assert.ok(shell.seen.some((m) => m.event === 'update://checking'), 'the check was announced');
    // The page heard how the check ended: the refusal is its error line.
    assert.match(await page.textContent('[data-test="about-section"] .error'), /returned 503/);
    assert.notEqual(await page.textContent('[data-test="update-status"]'), 'Checking…');
    const windows = (await shell.send({ show: 'windows' })).windows;
    assert.ok(!windows.some((w) => w.label === 'update'), 'no update window');
    await page.close();
  });
});
