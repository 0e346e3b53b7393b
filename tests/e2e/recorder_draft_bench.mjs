// Benchmark: what holding a recording's draft costs. A page of the recorder's window in
// Chromium (the host's own script only, no recorder) hands pieces of 128 kbit/s MP3 to the real
// back end exactly as the recorder does (`append_recording_draft`, 32,000 bytes every 2 s), which
// appends each to the draft in the data root and flushes it to the disk. Prints, for the back end
// (vorn-devshell, all its threads) and the page's main thread, the share of one core while it
// hands over at the recorder's pace beside the same time idle, then the processor time of one
// piece from pieces sent back to back, and how long the page's call takes in the page's own
// turn and until its answer. Prints figures; it passes or fails nothing.
//
//   node tests/e2e/recorder_draft_bench.mjs [paced seconds=60] [pieces back to back=300]
// The data root is under the system's temporary folder (TMPDIR): put it on the disk to measure.
import { readdirSync, readFileSync } from 'node:fs';
import { setTimeout as delay } from 'node:timers/promises';

import { launchBrowser } from './browser.mjs';
import { Devshell, markModelsReady } from './devshell.mjs';

const pacedSeconds = Number(process.argv[2] ?? 60);
const burst = Number(process.argv[3] ?? 300);
const pieceBytes = 32_000; // 2 s of 128 kbit/s
const intervalMs = 2000;

// Processor time of every thread of a process, in seconds (the scheduler's nanoseconds).
function cpuSeconds(pid) {
  let ns = 0;
  for (const task of readdirSync(`/proc/${pid}/task`)) {
    try {
      ns += Number(readFileSync(`/proc/${pid}/task/${task}/schedstat`, 'utf8').split(' ')[0]);
    } catch {
      // A thread that ended meanwhile.
    }
  }
  return ns / 1e9;
}

const percentile = (values, p) => [...values].sort((a, b) => a - b)[Math.min(values.length - 1, Math.floor((values.length * p) / 100))];
const spread = (values) => `median ${percentile(values, 50).toFixed(2)} ms, p90 ${percentile(values, 90).toFixed(2)} ms, max ${Math.max(...values).toFixed(2)} ms`;

const shell = await Devshell.start();
const browser = await launchBrowser();
try {
  markModelsReady(`${shell.home}/morva`);
  const settings = (await shell.send({ call: 'plugin:store|load', args: { path: 'settings.json', options: { autoSave: true } } })).reply;
  await shell.send({ call: 'plugin:store|set', args: { rid: settings, key: 'backend', value: 'local' } });
  const opened = await shell.send({ call: 'start_recording_window', args: {} });
  if (opened.error) throw new Error(JSON.stringify(opened));
  const url = new URL(await shell.windowUrl('waveform'));
  const token = url.searchParams.get('window');
  const page = await browser.newPage();
  // Any page of the origin; only the host's script runs in it, speaking for the recorder's window.
  await page.goto(`${url.origin}/__vorn/none`);
  await page.addScriptTag({ url: `/__vorn/host.js?window=${token}` });
  await page.evaluate(
    ({ pieceBytes }) => {
      // Whole frames (417 bytes, MPEG-1 Layer III, 128 kbit/s, 44.1 kHz); the pieces cut through them.
      const stream = new Uint8Array(pieceBytes * 2);
      for (let at = 0; at + 4 <= stream.length; at += 417) stream.set([0xff, 0xfb, 0x90, 0x00], at);
      const startedAt = new Date().toISOString();
      const draft = { startedAt, recordingStartedAt: startedAt, title: 'Bench', backend: 'local', durationSeconds: 0, forceNew: false };
      let offset = 0;
      window.handOver = async () => {
        const begin = performance.now();
        const piece = stream.slice(offset % 417, (offset % 417) + pieceBytes);
        draft.durationSeconds = Math.floor(offset / 16000);
        const answered = window.__VORN_INTERNALS__.invoke('append_recording_draft', { draft, offset, audio: piece });
        const turn = performance.now() - begin;
        const held = await answered;
        offset += pieceBytes;
        if (held !== offset) throw new Error(`the draft holds ${held}, not ${offset}`);
        return { turn, answer: performance.now() - begin };
      };
    },
    { pieceBytes },
  );
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  const pageTaskSeconds = async () => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'TaskDuration').value;
  const pid = shell.child.pid;
  await page.evaluate(() => window.handOver());

  const measure = async (handOver) => {
    const began = performance.now();
    const backEnd = cpuSeconds(pid);
    const pageTasks = await pageTaskSeconds();
    const calls = [];
    for (let at = began; at < began + pacedSeconds * 1000; at += intervalMs) {
      await delay(Math.max(0, at - performance.now()));
      if (handOver) calls.push(await page.evaluate(() => window.handOver()));
    }
    await delay(Math.max(0, began + pacedSeconds * 1000 - performance.now()));
    const wall = (performance.now() - began) / 1000;
    return { calls, wall, backEnd: (cpuSeconds(pid) - backEnd) / wall, page: ((await pageTaskSeconds()) - pageTasks) / wall };
  };
  const idle = await measure(false);
  const paced = await measure(true);
  const pct = (share) => `${(100 * share).toFixed(2)} %`;
  console.log(`${pacedSeconds} s with the recorder's window open, the page connected (share of one core):`);
  const row = (what, backEnd, pageShare) => console.log(`  ${what.padEnd(36)} back end ${pct(backEnd)}, page main thread ${pct(pageShare)}`);
  row('idle:', idle.backEnd, idle.page);
  row(`a piece every 2 s (${paced.calls.length} pieces):`, paced.backEnd, paced.page);
  row("the hand-over's own:", paced.backEnd - idle.backEnd, paced.page - idle.page);
  console.log(`  the page's call, in its own turn: ${spread(paced.calls.map((c) => c.turn))}`);
  console.log(`  the page's call, until its answer: ${spread(paced.calls.map((c) => c.answer))}`);

  const backEnd = cpuSeconds(pid);
  const pageTasks = await pageTaskSeconds();
  const began = performance.now();
  const calls = await page.evaluate(async (n) => {
    const out = [];
    for (let i = 0; i < n; i++) out.push(await window.handOver());
    return out;
  }, burst);
  const wall = (performance.now() - began) / 1000;
  const perPiece = (cpuSeconds(pid) - backEnd) / burst;
  const pagePerPiece = ((await pageTaskSeconds()) - pageTasks) / burst;
  console.log(`${burst} pieces back to back in ${wall.toFixed(1)} s (until each answer: ${spread(calls.map((c) => c.answer))}):`);
  console.log(
    `  processor time a piece: back end ${(1000 * perPiece).toFixed(2)} ms, page ${(1000 * pagePerPiece).toFixed(2)} ms;` +
      ` at one piece every 2 s: back end ${pct(perPiece / 2)}, page ${pct(pagePerPiece / 2)} of a core`,
  );
  await page.close();
} finally {
  await browser.close();
  await shell.stop();
}
