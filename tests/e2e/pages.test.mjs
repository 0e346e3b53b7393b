// The headless host's browser pages: the embedded front end, the WebSocket bridge with
// its per-window token and Origin check, host facilities, events and the byte envelope.
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { launchBrowser } from './browser.mjs';
import { Devshell } from './devshell.mjs';

describe('browser pages of the headless host', () => {
  let shell;
  let browser;
  let page;

  before(async () => {
    shell = await Devshell.start();
    browser = await launchBrowser();
    page = await browser.newPage();
    await page.goto(await shell.windowUrl('main'));
    await page.waitForFunction(() => window.__VORN_INTERNALS__ !== undefined);
  });

  after(async () => {
    await browser?.close();
    if (shell) assert.equal(await shell.stop(), 0);
  });

  it("serves the embedded front end; the main window's page loads its relays and none of the views", async () => {
    const loaded = () =>
      page.evaluate(() => performance.getEntriesByType('resource').map((e) => new URL(e.name).pathname));
    await page.waitForFunction(() =>
      performance.getEntriesByType('resource').some((e) => e.name.includes('/assets/bootstrapRelays-')),
    );
    assert.equal(await page.title(), 'vorn Desktop');
    assert.equal(await page.evaluate(() => window.__VORN_INTERNALS__.label), 'main');
    const views = (await loaded()).filter((p) => /\/assets\/(mountApp|[A-Za-z]+View)-/.test(p));
    assert.deepEqual(views, []);
  });

  it('reaches the settings store, one file shared with the back end', async () => {
    const reply = await page.evaluate(async () => {
      const host = window.__VORN_INTERNALS__;
      const rid = await host.invoke('plugin:store|load', { path: 'settings.json', options: { autoSave: true } });
      await host.invoke('plugin:store|set', { rid, key: 'backend', value: 'local' });
      return host.invoke('plugin:store|get', { rid, key: 'backend' });
    });
    assert.deepEqual(reply, ['local', true]);
    // The application's own folder (other libraries may keep folders of their own beside it).
    const config = path.join(shell.home, 'config');
    const own = readdirSync(config).filter((f) => existsSync(path.join(config, f, 'settings.json')));
    assert.equal(own.length, 1);
    const stored = JSON.parse(readFileSync(path.join(config, own[0], 'settings.json'), 'utf8'));
    assert.equal(stored.backend, 'local');
  });

  it('hears events the back end sends and events other windows emit', async () => {
    await page.evaluate(async () => {
      const host = window.__VORN_INTERNALS__;
      window.heard = [];
      const handler = host.transformCallback((e) => window.heard.push([e.event, e.payload]));
      await host.invoke('plugin:event|listen', { event: 'test://ping', target: { kind: 'Any' }, handler });
    });
    await shell.send({ call: 'test_emit', args: { event: 'test://ping', payload: { n: 1 } } });
    await shell.send({ emit: 'test://ping', payload: 'from a page', window: 'main' });
    await page.waitForFunction(() => window.heard.length === 2);
    assert.deepEqual(await page.evaluate(() => window.heard), [
      ['test://ping', { n: 1 }],
      ['test://ping', 'from a page'],
    ]);
  });

  it('carries bytes in the compact envelope and answers raw bytes', async () => {
    const echoed = await page.evaluate(async () => {
      const data = new Uint8Array(70000).map((_, i) => (i * 7) & 0xff);
      const reply = await window.__VORN_INTERNALS__.invoke('test_echo_bytes', { data });
      const back = new Uint8Array(reply);
      return back.length === data.length && back.every((b, i) => b === data[i]);
    });
    assert.equal(echoed, true);
    const fromArray = await page.evaluate(async () => {
      const reply = await window.__VORN_INTERNALS__.invoke('test_echo_bytes', { data: [1, 2, 255] });
      return Array.from(new Uint8Array(reply));
    });
    assert.deepEqual(fromArray, [1, 2, 255]);
  });

  it('rejects failures with the plain message text', async () => {
    const errors = await page.evaluate(async () => {
      const host = window.__VORN_INTERNALS__;
      const texts = [];
      for (const [cmd, args] of [
        ['no_such_command', {}],
        ['plugin:dialog|open', { options: { directory: true } }],
        ['test_echo_bytes', { data: [256] }],
      ]) {
        try {
          await host.invoke(cmd, args);
          texts.push('resolved');
        } catch (text) {
          texts.push(text);
        }
      }
      return texts;
    });
    assert.deepEqual(errors, [
      'Command no_such_command not found',
      'Command plugin:dialog|open not allowed by ACL',
      'invalid args `data` for command `test_echo_bytes`: invalid value: integer `256`, expected u8',
    ]);
  });

  // One request on the agent's connection: the answer's status, headers and body, and
  // whether it went on a connection an earlier request used.
  function exchange(agent, method, address) {
    const { port } = new URL(shell.base);
    return new Promise((resolve, reject) => {
      const request = http.request({ host: '127.0.0.1', port, path: address, method, agent }, (response) => {
        const chunks = [];
        response.on('data', (chunk) => chunks.push(chunk));
        response.on('end', () =>
          resolve({
            status: response.statusCode,
            length: response.headers['content-length'],
            body: Buffer.concat(chunks),
            reused: request.reusedSocket,
          }),
        );
      });
      request.on('error', reject);
      request.end();
    });
  }

  it('writes only a well-formed window token into the page', async () => {
    const agent = new http.Agent({ keepAlive: false });
    try {
      const token = new URL(await shell.windowUrl('main')).searchParams.get('window');
      const hostTag = (html) => html.match(/<script src="\/__vorn\/host\.js\?window=([^"]*)"><\/script>/)?.[1];
      const cases = [
        { window: token, status: 200, tag: token },
        { window: '0'.repeat(32), status: 200, tag: '0'.repeat(32) },
        { window: null, status: 200, tag: '' },
        { window: '"><script>window.pwned=1</script>', status: 400 },
        { window: '%22%3E%3Cscript%3Ewindow.pwned=1%3C/script%3E', status: 400 },
        { window: `${token}"x`, status: 400 },
        { window: token.slice(1), status: 400 },
        { window: token.toUpperCase(), status: 400 },
      ];
      for (const c of cases) {
        const address = c.window === null ? '/index.html' : `/index.html?window=${c.window}`;
        const answer = await exchange(agent, 'GET', address);
        const body = answer.body.toString();
        assert.equal(answer.status, c.status, address);
        if (c.status === 200) assert.equal(hostTag(body), c.tag, address);
        else assert.equal(body, 'malformed window token', address);
      }
    } finally {
      agent.destroy();
    }
  });

  it('answers HEAD with the head of what GET sends, and the kept-alive connection carries on', async () => {
    const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
    try {
      const page = new URL(await shell.windowUrl('main'));
      const entry = `${page.pathname}${page.search}`;
      const html = (await exchange(agent, 'GET', entry)).body.toString();
      const script = html.match(/src="(\/assets\/[^"]+\.js)"/)?.[1];
      assert.ok(script, html);
      // The entry document (with the host's script put in), the host's script and a bundle.
      for (const address of [entry, `/__vorn/host.js${page.search}`, script]) {
        const head = await exchange(agent, 'HEAD', address);
        const get = await exchange(agent, 'GET', address);
        assert.equal(head.status, 200, address);
        assert.equal(head.body.length, 0, address);
        assert.equal(get.status, 200, address);
        assert.equal(get.reused, true, `${address}: the GET went on the HEAD's connection`);
        assert.equal(Number(head.length), get.body.length, address);
      }
    } finally {
      agent.destroy();
    }
  });

  // The WebSocket handshake, as a raw upgrade request with chosen token and Origin.
  function upgrade(query, origin) {
    const { port } = new URL(shell.base);
    return new Promise((resolve, reject) => {
      const request = http.request({
        host: '127.0.0.1',
        port,
        path: `/__vorn/ipc${query}`,
        headers: {
          Connection: 'Upgrade',
          Upgrade: 'websocket',
          'Sec-WebSocket-Version': '13',
          'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==',
          ...(origin ? { Origin: origin } : {}),
        },
      });
      request.on('upgrade', (response, socket) => {
        socket.destroy();
        resolve(response.statusCode);
      });
      request.on('response', (response) => {
        response.resume();
        resolve(response.statusCode);
      });
      request.on('error', reject);
      request.end();
    });
  }

  it('refuses a wrong or missing token and a foreign Origin', async () => {
    const token = new URL(await shell.windowUrl('main')).searchParams.get('window');
    assert.equal(await upgrade(`?window=${token}`, shell.base), 101, "right token and origin");
    assert.equal(await upgrade(`?window=${token}`, "http://evil.example"), 403, "foreign origin");
    assert.equal(await upgrade(`?window=${token}`, undefined), 403);
    assert.equal(await upgrade('?window=00000000000000000000000000000000', shell.base), 403);
    assert.equal(await upgrade('', shell.base), 403);
  });
});
