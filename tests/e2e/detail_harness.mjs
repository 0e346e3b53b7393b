// The meeting detail pane on a page of its own (frontend/tests/harness), served on the host's
// origin so that it talks to the real back end over the window's own WebSocket, exactly like
// a page of the program. Built on demand into build/detail-harness.
import { spawnSync } from 'node:child_process';
import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import path from 'node:path';

import { root } from './devshell.mjs';

const frontend = path.join(root, 'frontend');
const outDir = path.join(root, 'build', 'detail-harness');

function newestIn(dir) {
  let newest = 0;
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    newest = Math.max(newest, entry.isDirectory() ? newestIn(full) : statSync(full).mtimeMs);
  }
  return newest;
}

/** Builds the harness page unless it is newer than every front-end source. */
export function buildHarness() {
  const index = path.join(outDir, 'index.html');
  const sources = Math.max(newestIn(path.join(frontend, 'src')), newestIn(path.join(frontend, 'tests', 'harness')));
  if (existsSync(index) && statSync(index).mtimeMs > sources) return;
  const vite = path.join(frontend, 'node_modules', '.bin', 'vite');
  const built = spawnSync(vite, ['build', '--config', 'tests/harness/vite.harness.config.ts'], { cwd: frontend, stdio: 'inherit' });
  if (built.status !== 0) throw new Error('building the detail harness failed');
}

const types = { '.js': 'text/javascript', '.css': 'text/css', '.html': 'text/html', '.woff2': 'font/woff2', '.svg': 'image/svg+xml' };

/**
 * Opens the harness in `page` as the window `label`, which must exist; answers when the page's
 * `window.harness` is ready.
 */
export async function openHarness(shell, page, label) {
  const url = new URL(await shell.windowUrl(label));
  const token = url.searchParams.get('window');
  await page.route(`${url.origin}/__harness/**`, (route) => {
    const file = path.join(outDir, new URL(route.request().url()).pathname.slice('/__harness/'.length));
    if (!file.startsWith(outDir) || !existsSync(file)) return route.fulfill({ status: 404, body: 'not found' });
    let body = readFileSync(file);
    if (file.endsWith('.html')) {
      body = body.toString().replace('<head>', `<head><script src="/__vorn/host.js?window=${token}"></script>`);
    }
    return route.fulfill({ status: 200, contentType: types[path.extname(file)] ?? 'application/octet-stream', body });
  });
  await page.goto(`${url.origin}/__harness/index.html?window=${token}`);
  await page.waitForFunction(() => window.harness !== undefined && window.__VORN_INTERNALS__ !== undefined);
}

/**
 * Records every command the page sends (name, arguments, arrival time in ms) from its WebSocket
 * frames: a 4-byte little-endian length, then the JSON header {id, cmd, args}. Call before the
 * page connects; answers the live list (clear it with `calls.length = 0`).
 */
export function recordCalls(page) {
  const calls = [];
  page.on('websocket', (socket) => {
    socket.on('framesent', ({ payload }) => {
      if (typeof payload === 'string') return;
      const length = payload.readUInt32LE(0);
      const header = JSON.parse(payload.subarray(4, 4 + length).toString('utf8'));
      calls.push({ cmd: header.cmd, args: header.args, at: Date.now() });
    });
  });
  return calls;
}

/** Resolves once `check` answers a true value; polls every 100 ms. */
export async function until(check, what, timeoutMs = 30000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}
