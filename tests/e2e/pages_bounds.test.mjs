// The bounds of the browser pages' server against clients that misbehave on purpose, over
// raw sockets: a page link whose client stops reading while asking for audio-sized replies
// loses its link (the program says so and carries on), a call of empty attachments counts
// them against the call limit, and idle connections beyond the cap are closed.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import net from 'node:net';
import { setTimeout as delay } from 'node:timers/promises';
import { after, before, describe, it } from 'node:test';

import { Devshell } from './devshell.mjs';

// One call envelope: u32le header length, the header, then the attachments as they go on
// the wire (each one u32le length and bytes).
function envelope(id, ...attachments) {
  const header = Buffer.from(JSON.stringify({ id, cmd: 'test_echo_bytes', args: { data: { $bytes: 0 } }, raw: false }));
  return [u32(header.length), header, ...attachments];
}

// The resident memory of a process, in MiB.
function residentMiB(pid) {
  return Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) / 1024;
}

function u32(n) {
  const b = Buffer.alloc(4);
  b.writeUInt32LE(n);
  return b;
}

// A client's binary frame header for `length` payload bytes, masked with a zero key (so the
// payload goes as it is).
function frameHeader(length) {
  const b = Buffer.alloc(14);
  b[0] = 0x82;
  b[1] = 0x80 | 127;
  b.writeBigUInt64BE(BigInt(length), 2);
  return b; // the last four bytes are the zero mask
}

function sendCall(socket, parts) {
  const length = parts.reduce((n, p) => n + p.length, 0);
  socket.write(frameHeader(length));
  for (const p of parts) socket.write(p);
}

// Opens the window's page link on a raw socket; resolves once the 101 has come.
async function openLink(shell, label) {
  const url = new URL(await shell.windowUrl(label));
  const token = url.searchParams.get('window');
  const socket = net.connect(Number(url.port), '127.0.0.1');
  socket.on('error', () => {}); // a dropped link ends our writes with EPIPE
  await new Promise((resolve) => socket.once('connect', resolve));
  socket.write(
    `GET /__vorn/ipc?window=${token} HTTP/1.1\r\nHost: 127.0.0.1:${url.port}\r\nOrigin: ${url.origin}\r\n` +
      'Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n' +
      'Sec-WebSocket-Version: 13\r\n\r\n',
  );
  let received = Buffer.alloc(0);
  await new Promise((resolve, reject) => {
    const onData = (chunk) => {
      received = Buffer.concat([received, chunk]);
      const end = received.indexOf('\r\n\r\n');
      if (end < 0) return;
      socket.off('data', onData);
      if (!received.subarray(0, end).toString().startsWith('HTTP/1.1 101')) reject(new Error(received.toString()));
      socket.pause(); // what came after the head stays unread
      if (received.length > end + 4) socket.unshift(received.subarray(end + 4));
      resolve();
    };
    socket.on('data', onData);
  });
  return socket;
}

// Reads frames until one that answers call `id` (a text frame holding "id":N); resolves
// with its text. Frames are small here, so a frame's payload length is one byte or two.
function readAnswer(socket, id) {
  let buffer = Buffer.alloc(0);
  return new Promise((resolve) => {
    const onData = (chunk) => {
      buffer = Buffer.concat([buffer, chunk]);
      for (;;) {
        if (buffer.length < 2) return;
        let length = buffer[1] & 0x7f;
        let offset = 2;
        if (length === 126) {
          if (buffer.length < 4) return;
          length = buffer.readUInt16BE(2);
          offset = 4;
        }
        if (buffer.length < offset + length) return;
        const text = buffer.subarray(offset, offset + length).toString();
        buffer = buffer.subarray(offset + length);
        if (text.includes(`"id":${id},`)) {
          socket.off('data', onData);
          resolve(text);
          return;
        }
      }
    };
    socket.on('data', onData);
    socket.resume();
  });
}

describe('the browser pages against clients that misbehave', () => {
  let shell;
  before(async () => {
    shell = await Devshell.start({ VORN_TEST_IPC_CALL_LIMIT: String(64 << 20) });
  });
  after(async () => {
    assert.equal(await shell.stop(), 0);
  });

  it('drops the link of a client that stops reading, carries on and gives the memory back', { timeout: 120000 }, async () => {
    const before = residentMiB(shell.child.pid);
    const socket = await openLink(shell, 'main');
    const closed = new Promise((resolve) => socket.once('close', resolve));
    // 48 echoes of 10 MB: more than the 256 MiB a link may hold for its client, and
    // than the kernel's buffers on both sides together.
    const audio = Buffer.alloc(10_000_000, 7);
    for (let id = 1; id <= 48; id++) sendCall(socket, envelope(id, u32(audio.length), audio));
    const dropped = await shell.waitFor(
      (m) => typeof m.log === 'string' && m.log.includes('dropped a link whose peer stopped reading'),
      60000,
    );
    assert.match(dropped.log, /limit 268435456\)$/);
    socket.resume();
    await closed;
    // The program answers as before.
    const answer = await shell.send({ call: 'plugin:store|load', args: { path: 'settings.json' } });
    assert.equal(typeof answer.reply, 'number');
    // What waited for the client goes back to the system with its link.
    let after = residentMiB(shell.child.pid);
    for (const started = Date.now(); after >= before + 50 && Date.now() - started < 30000; after = residentMiB(shell.child.pid))
      await delay(100);
    console.log(`resident memory: ${before.toFixed(0)} MiB before the link, ${after.toFixed(0)} MiB after its drop`);
    assert.ok(after < before + 50, `${after.toFixed(0)} MiB after the drop, ${before.toFixed(0)} MiB before`);
  });

  it('counts empty attachments against the call limit', { timeout: 60000 }, async () => {
    const socket = await openLink(shell, 'main');
    // 2^20 of them, 4 bytes each on the wire (their zero length): 4 MiB, well within the
    // 64 MiB limit as sent, over it as held.
    sendCall(socket, envelope(7, Buffer.alloc(4 << 20)));
    const answer = JSON.parse(await readAnswer(socket, 7));
    assert.deepEqual(answer, { id: 7, err: `the call is larger than the ${64 << 20} bytes a call may carry` });
    socket.destroy();
  });

  it('closes the longest idle connection beyond the cap', { timeout: 60000 }, async () => {
    const port = Number(new URL(await shell.windowUrl('main')).port);
    const sockets = [];
    const firstClosed = new Promise((resolve) => {
      const first = net.connect(port, '127.0.0.1');
      first.on('error', () => {});
      first.once('close', resolve);
      sockets.push(first);
    });
    await new Promise((resolve) => sockets[0].once('connect', resolve));
    // 128 more, none of which sends a byte.
    for (let i = 0; i < 128; i++) {
      const socket = net.connect(port, '127.0.0.1');
      socket.on('error', () => {});
      sockets.push(socket);
      await new Promise((resolve) => socket.once('connect', resolve));
    }
    await firstClosed;
    // The pages are still served.
    const page = await fetch(await shell.windowUrl('main'));
    assert.equal(page.status, 200);
    for (const socket of sockets) socket.destroy();
  });
});
