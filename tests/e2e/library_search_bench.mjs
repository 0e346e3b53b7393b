// Benchmark: the library's search over 1,000 fixture recordings with the local backend, through
// the real back end and the page in Chromium. Prints figures; it passes or fails nothing.
//
//   node tests/e2e/library_search_bench.mjs [recordings=1000] [rounds=20]
import path from 'node:path';

import { launchBrowser } from './browser.mjs';
import { Devshell } from './devshell.mjs';
import { openLibrary, setSettings, writeRecording } from './library_fixtures.mjs';

const count = Number(process.argv[2] ?? 1000);
const rounds = Number(process.argv[3] ?? 20);
const words = ['planning', 'design', 'interview', 'standup', 'review', 'retro', 'budget', 'hiring', 'launch', 'sync'];

const percentile = (values, p) => [...values].sort((a, b) => a - b)[Math.min(values.length - 1, Math.floor((values.length * p) / 100))];
const figures = (name, values) =>
  console.log(`${name}: median ${percentile(values, 50).toFixed(1)} ms, p90 ${percentile(values, 90).toFixed(1)} ms, max ${Math.max(...values).toFixed(1)} ms over ${values.length}`);

const shell = await Devshell.start();
const browser = await launchBrowser();
try {
  const dataRoot = path.join(shell.home, 'morva');
  const start = Date.UTC(2024, 0, 1, 9);
  for (let i = 0; i < count; i += 1) {
    const title = `${words[i % words.length]} meeting ${i} with team ${words[(i * 7) % words.length]}`;
    writeRecording(dataRoot, { start: new Date(start + i * 3_600_000), title, durationSeconds: 600 + i });
  }
  await setSettings(shell, { backend: 'local' });
  const page = await openLibrary(shell, browser);
  await page.waitForSelector('.library-sidebar__group', { timeout: 60_000 });

  // The back end's list, as the local search reads it, over the page's own connection.
  const listing = [];
  for (let i = 0; i < rounds; i += 1) {
    listing.push(
      await page.evaluate(async () => {
        const t0 = performance.now();
        const list = await window.__VORN_INTERNALS__.invoke('list_local_recordings');
        if (list.length === 0) throw new Error('empty list');
        return performance.now() - t0;
      }),
    );
  }

  // The palette: from the last key to the rows on screen, less the 180 ms pause it waits.
  const palette = [];
  await page.keyboard.press('Control+k');
  const field = page.getByPlaceholder('Search');
  for (let i = 0; i < rounds; i += 1) {
    const word = words[i % words.length];
    await field.fill('');
    await page.waitForFunction(() => document.querySelectorAll('.search-palette__result').length === 0);
    const elapsed = await page.evaluate(async (query) => {
      const input = document.querySelector('.search-palette__field');
      const t0 = performance.now();
      input.value = query;
      input.dispatchEvent(new Event('input'));
      await new Promise((resolve) => {
        const check = () => (document.querySelectorAll('.search-palette__result').length > 0 ? resolve() : requestAnimationFrame(check));
        check();
      });
      return performance.now() - t0 - 180;
    }, word);
    palette.push(elapsed);
  }
  const shown = await page.locator('.search-palette__result').count();

  console.log(`library search over ${count} recordings (${rounds} rounds; at most 50 results shown, last round ${shown})`);
  figures('list_local_recordings through the page', listing);
  figures('palette search, key to rows, without the 180 ms debounce', palette);
  console.log('limit the palette allows a search: 15000 ms');
} finally {
  await browser.close();
  await shell.stop();
}
