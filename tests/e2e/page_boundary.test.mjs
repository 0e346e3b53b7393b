// What crosses the page boundary: arguments nested deeper than the strict reader's limit
// are refused at the transport with the dispatcher's text as that call's answer (devshell
// and browser pages alike), and the four cloud commands answer from Chromium through the
// browser pages against the fake service, the program alive afterwards.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import path from 'node:path';
import readline from 'node:readline';
import { after, before, describe, it } from 'node:test';

import { launchBrowser } from './browser.mjs';
import { buildDir, Devshell } from './devshell.mjs';

async function startFake() {
  const child = spawn(path.join(buildDir, 'vorn-fake-service'), ['--port', '0'], { stdio: ['pipe', 'pipe', 'inherit'] });
  const first = await new Promise((resolve) =>
    readline.createInterface({ input: child.stdout }).once('line', (line) => resolve(JSON.parse(line))),
  );
  const base = first.baseUrl;
  const answer = await fetch(`${base}/__fake/routes`, {
    method: 'POST',
    body: JSON.stringify([
      { method: 'POST', path: '/deep', json: { took: true } },
      { method: 'GET', path: '/pages/get', json: { got: 'page' } },
      { method: 'POST', path: '/pages/post', status: 201, json: { posted: 'page' } },
      { method: 'POST', path: '/pages/upload', json: { uploaded: 'page' } },
      { method: 'PUT', path: '/pages/put', status: 204, body: '' },
      { method: 'GET', path: '/meeting-notes/77/audio', body: 'ID3 page audio' },
    ]),
  });
  assert.equal(answer.status, 200);
  return { child, base, requests: async () => (await fetch(`${base}/__fake/requests`)).json() };
}

const nested = (depth) => '['.repeat(depth) + ']'.repeat(depth);
// The strict reader refuses its 128th level; so does every transport, for any argument.
const depths = [
  { depth: 127, accepted: true },
  { depth: 128, accepted: false },
  { depth: 100000, accepted: false },
];

describe('the page boundary', () => {
  let shell;
  let fake;
  let browser;
  let page;
  const token = 'page-token-9';

  before(async () => {
    fake = await startFake();
    shell = await Devshell.start({ VORN_TEST_API_BASE: fake.base });
    const sid = (await shell.send({ call: 'plugin:store|load', args: { path: 'session.json' } })).reply;
    await shell.send({ call: 'plugin:store|set', args: { rid: sid, key: 'session_token', value: token } });
    browser = await launchBrowser();
    page = await browser.newPage();
    await page.goto(await shell.windowUrl('main'));
    await page.waitForFunction(() => window.__VORN_INTERNALS__ !== undefined);
  });

  after(async () => {
    await browser?.close();
    const code = await shell?.stop();
    fake?.child.stdin.end();
    assert.equal(code, 0);
  });

  const alive = async () => {
    const answer = await shell.send({ call: 'auto_record_supported' });
    assert.equal(answer.reply, true, 'the program still answers');
  };

  for (const { depth, accepted } of depths) {
    it(`devshell: api_request body nested ${depth} deep is ${accepted ? 'accepted' : 'refused'}`, async () => {
      const id = shell.nextId++;
      shell.child.stdin.write(
        `{"id":${id},"call":"api_request","args":{"method":"POST","path":"/deep","body":${nested(depth)}}}\n`,
      );
      const answer = await shell.waitFor((m) => m.id === id, 30000);
      if (accepted) {
        assert.deepEqual(answer.reply, { status: 200, data: { took: true } });
        const sent = (await fake.requests()).filter((r) => r.path === '/deep').at(-1);
        assert.equal(sent.body, nested(depth));
      } else {
        assert.equal(answer.error, 'invalid args `body` for command `api_request`: recursion limit exceeded');
      }
      await alive();
    });

    it(`devshell: emit payload nested ${depth} deep is ${accepted ? 'accepted' : 'refused'}`, async () => {
      const id = shell.nextId++;
      shell.child.stdin.write(`{"id":${id},"emit":"deep://ping","payload":${nested(depth)},"window":"main"}\n`);
      const answer = await shell.waitFor((m) => m.id === id, 30000);
      if (accepted) assert.equal(answer.done, true);
      else assert.equal(answer.error, 'invalid args `payload` for command `emit`: recursion limit exceeded');
      await alive();
    });

    it(`browser pages: body and payload nested ${depth} deep are ${accepted ? 'accepted' : 'refused'}`, async () => {
      // Sent as the host script frames a call, with the header written by hand: the page's own
      // JSON writer would not nest 100,000 deep.
      const answers = await page.evaluate(
        async ({ depth }) => {
          const nestedText = '['.repeat(depth) + ']'.repeat(depth);
          const url = `ws://${location.host}/__vorn/ipc?window=${new URLSearchParams(location.search).get('window')}`;
          const socket = new WebSocket(url);
          socket.binaryType = 'arraybuffer';
          await new Promise((resolve, reject) => {
            socket.onopen = resolve;
            socket.onerror = reject;
          });
          const replies = new Map();
          socket.onmessage = (m) => {
            if (typeof m.data !== 'string') return;
            const reply = JSON.parse(m.data);
            replies.get(reply.id)?.(reply);
          };
          const call = (id, cmd, argsText) => {
            const header = new TextEncoder().encode(`{"id":${id},"cmd":"${cmd}","args":${argsText},"raw":false}`);
            const frame = new Uint8Array(4 + header.length);
            new DataView(frame.buffer).setUint32(0, header.length, true);
            frame.set(header, 4);
            const answered = new Promise((resolve) => replies.set(id, resolve));
            socket.send(frame);
            return answered;
          };
          const api = await call(900001, 'api_request', `{"method":"POST","path":"/deep","body":${nestedText}}`);
          const emit = await call(900002, 'plugin:event|emit', `{"event":"deep://page","payload":${nestedText}}`);
          socket.close();
          return { api, emit };
        },
        { depth },
      );
      if (accepted) {
        assert.deepEqual(answers.api.ok, { status: 200, data: { took: true } });
        assert.equal(answers.emit.ok, null);
      } else {
        assert.equal(answers.api.err, 'invalid args `body` for command `api_request`: recursion limit exceeded');
        assert.equal(answers.emit.err, 'invalid args `payload` for command `emit`: recursion limit exceeded');
      }
      await alive();
    });
  }

  it('browser pages: the four cloud commands answer with the stored token', async () => {
    const replies = await page.evaluate(async (base) => {
      const host = window.__VORN_INTERNALS__;
      const get = await host.invoke('api_request', { method: 'GET', path: '/pages/get' });
      const post = await host.invoke('api_request', { method: 'POST', path: '/pages/post', body: { a: [1, 2] } });
      const upload = await host.invoke('upload_file', {
        path: '/pages/upload',
        fileData: new TextEncoder().encode('ID3 page upload'),
        fileName: 'page.mp3',
        fields: { meetingId: '77' },
      });
      const put = await host.invoke('put_presigned', {
        url: `${base}/pages/put?sig=2`,
        data: new Uint8Array([5, 6, 7]),
        contentType: 'audio/mpeg',
      });
      const audio = new TextDecoder().decode(await host.invoke('fetch_meeting_audio', { meetingId: '77' }));
      return { get, post, upload, put, audio };
    }, fake.base);
    assert.deepEqual(replies, {
      get: { status: 200, data: { got: 'page' } },
      post: { status: 201, data: { posted: 'page' } },
      upload: { status: 200, data: { uploaded: 'page' } },
      put: 204,
      audio: 'ID3 page audio',
    });
    const seen = (await fake.requests()).filter((r) => r.path.startsWith('/pages/'));
    assert.deepEqual(seen.map((r) => `${r.method} ${r.path}`), [
      'GET /pages/get', 'POST /pages/post', 'POST /pages/upload', 'PUT /pages/put',
    ]);
    for (const request of seen.slice(0, 3))
      assert.ok(request.headers.some(([n, v]) => n.toLowerCase() === 'authorization' && v === `Bearer ${token}`));
    assert.deepEqual(JSON.parse(seen[1].body), { a: [1, 2] });
    assert.match(seen[2].body, /filename="page\.mp3"[\s\S]*ID3 page upload/);
    assert.equal(Buffer.from(seen[3].bodyBase64 ?? Buffer.from(seen[3].body).toString('base64'), 'base64').length, 3);
    await alive();
  });
});
