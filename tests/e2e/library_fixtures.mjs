// Fixtures of the library's browser tests: recordings written into a vault the way the store
// keeps them, the fake web service as a program, and the library window opened in Chromium.
import { spawn } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';

import { buildDir } from './devshell.mjs';

/** The id the store gives a recording that started at `date`: its UTC time, "-" for ":". */
export const recordingId = (date) => date.toISOString().replace(/\.\d{3}Z$/, 'Z').replaceAll(':', '-');

/** Writes a finished recording's record into the default vault of `dataRoot`. */
export function writeRecording(dataRoot, { start, title, durationSeconds = 1800 }) {
  const id = recordingId(start);
  const folder = path.join(dataRoot, 'vault', '.vorn', 'recordings', id);
  mkdirSync(folder, { recursive: true });
  const meta = {
    id,
    title,
    createdAt: start.toISOString(),
    durationSeconds,
    status: 'done',
    participants: [],
    titleIsDefault: false,
  };
  writeFileSync(path.join(folder, 'meta.json'), JSON.stringify(meta, null, 2));
  return id;
}

/** Midnight UTC of the day of `now`, and points inside today that are already past. */
export function todayTimes(now = new Date()) {
  const midnight = new Date(Date.UTC(now.getUTCFullYear(), now.getUTCMonth(), now.getUTCDate()));
  const since = now.getTime() - midnight.getTime();
  const past = (fraction) => new Date(midnight.getTime() + Math.floor(since * fraction));
  const daysBack = (days, hour) => new Date(midnight.getTime() - days * 86_400_000 + hour * 3_600_000);
  return { midnight, past, daysBack };
}

/** The short weekday, month and day as the library labels an older day (US English, UTC). */
export const weekdayLabel = (date) =>
  date.toLocaleDateString('en-US', { timeZone: 'UTC', weekday: 'short', month: 'short', day: 'numeric' }).toUpperCase();

/** vorn-fake-service on a free port, scripted over its admin routes. */
export class FakeService {
  static async start() {
    const child = spawn(path.join(buildDir, 'vorn-fake-service'), [], { stdio: ['pipe', 'pipe', 'inherit'] });
    const first = await new Promise((resolve, reject) => {
      const lines = readline.createInterface({ input: child.stdout });
      lines.once('line', (text) => resolve(JSON.parse(text)));
      child.once('exit', (code) => reject(new Error(`vorn-fake-service ended with ${code}`)));
    });
    return new FakeService(child, first.baseUrl);
  }

  constructor(child, baseUrl) {
    this.child = child;
    this.baseUrl = baseUrl;
  }

  async routes(list) {
    const answer = await fetch(`${this.baseUrl}/__fake/routes`, { method: 'POST', body: JSON.stringify(list) });
    if (!answer.ok) throw new Error(`fake routes refused: ${await answer.text()}`);
  }

  async requests() {
    return (await fetch(`${this.baseUrl}/__fake/requests`)).json();
  }

  async clearRequests() {
    await fetch(`${this.baseUrl}/__fake/requests`, { method: 'DELETE' });
  }

  async stop() {
    const ended = new Promise((resolve) => this.child.once('exit', resolve));
    this.child.stdin.end();
    await ended;
  }
}

/**
 * Opens (or brings forward) the library window and loads it in a new page; `prepare` runs on the
 * page before it loads (to watch its traffic from the start).
 */
export async function openLibrary(shell, browser, prepare = () => {}) {
  const opened = await shell.send({ call: 'create_library_window' });
  if (opened.error) throw new Error(`create_library_window: ${opened.error}`);
  const url = await shell.windowUrl('library');
  const context = await browser.newContext({ locale: 'en-US', timezoneId: 'UTC', viewport: { width: 1100, height: 720 } });
  const page = await context.newPage();
  page.on('pageerror', (error) => console.error('library page error:', error));
  prepare(page);
  await page.goto(url);
  return page;
}

/** Sets keys of the settings store through the program. */
export async function setSettings(shell, values, file = 'settings.json') {
  const rid = (await shell.send({ call: 'plugin:store|load', args: { path: file, options: { autoSave: true } } })).reply;
  for (const [key, value] of Object.entries(values)) {
    const answer = await shell.send({ call: 'plugin:store|set', args: { rid, key, value } });
    if (answer.error) throw new Error(`store set ${key}: ${answer.error}`);
  }
  await shell.send({ call: 'plugin:store|save', args: { rid } });
}

/** A page event from the recorder window, as the pill sends it. */
export const recorderState = (shell, state) =>
  shell.send({
    emit: 'recorder://state',
    window: 'main',
    payload: { bars: [0.05, 0.2, 0.1], durationSeconds: 5, isPaused: false, meetingId: null, localRecordingId: null, ...state },
  });

export { markModelsReady } from './devshell.mjs';
