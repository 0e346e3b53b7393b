// Watching a page of the program from a browser test: the commands it sends over its window's
// WebSocket, and waiting for a condition.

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

// How long a wait of these tests may last: it only ends a hung test, and no machine, however
// loaded, reaches it while the awaited thing is on its way.
export const waitBoundMs = 300_000;

/** Resolves once `check` answers a true value; polls every 100 ms. */
export async function until(check, what, timeoutMs = waitBoundMs) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}
