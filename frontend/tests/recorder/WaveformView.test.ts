import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createApp, nextTick, type App as VueApp } from 'vue';
import { createRouter, createWebHashHistory } from 'vue-router';
import App from '@/App.vue';
import { recorderPillOptionsKey } from '@/recorder/environmentKey';
import WaveformView from '@/views/WaveformView.vue';
import { settle } from '../support/fakeAudio';
import { PillHarness } from '../support/pillHarness';

// The levels the recorder reads from its blocks, set by hand: the view's part is to draw them.
const spectrum = vi.hoisted(() => ({ byte: 0 }));
vi.mock('@/recorder/spectrum', async (importOriginal) => {
  const actual = await importOriginal<typeof import('@/recorder/spectrum')>();
  return {
    ...actual,
    createLevelSpectrum: () => ({
      ...actual.createLevelSpectrum(),
      getByteFrequencyData: (into: Uint8Array) => into.fill(spectrum.byte),
    }),
  };
});

let app: VueApp | undefined;
let harness: PillHarness;
let root: HTMLElement;

beforeEach(() => {
  vi.useFakeTimers({ now: Date.parse('2024-05-01T10:00:00Z') });
  document.body.innerHTML = '<div id="app"></div>';
  root = document.getElementById('app')!;
});

afterEach(() => {
  app?.unmount();
  app = undefined;
  window.location.hash = '';
  vi.useRealTimers();
  vi.restoreAllMocks();
});

async function show(hash: string, backend: 'local' | 'morva' = 'local', prepare?: (pill: PillHarness) => void) {
  harness = new PillHarness({ backend });
  prepare?.(harness);
  window.location.hash = hash;
  const router = createRouter({ history: createWebHashHistory(), routes: [{ path: '/waveform', component: WaveformView }] });
  app = createApp(App);
  app.use(router).provide(recorderPillOptionsKey, { audio: harness.audio.env, window: harness.window });
  await router.push(hash.slice(1));
  await router.isReady();
  app.mount(root);
  await settle();
  await nextTick();
}

const $ = (selector: string) => root.querySelector<HTMLElement>(selector);
const labels = () => [...root.querySelectorAll('button')].map((b) => b.getAttribute('aria-label'));

describe('WaveformView', () => {
  it('draws the pill with its logo, three bars and the hover controls', async () => {
    await show('#/waveform');
    expect($('.stage .pill .logo')?.getAttribute('alt')).toBe('');
    expect(root.querySelectorAll('.bars .bar')).toHaveLength(3);
    expect($('.expanded-area')?.classList.contains('open')).toBe(false);
    $('.pill')!.dispatchEvent(new Event('pointerenter'));
    await nextTick();
    expect($('.expanded-area')?.classList.contains('open')).toBe(true);
    expect(labels()).toEqual(['Pause recording', 'Stop and save recording']);
    expect(root.querySelectorAll('.drag-dots span')).toHaveLength(6);
  });

  it('stands its bars dim until the capture runs', async () => {
    let microphone!: { release: () => void };
    await show('#/waveform', 'local', (pill) => {
      microphone = pill.capture.holdStart();
    });
    expect($('.bars')?.classList.contains('starting')).toBe(true);
    expect(harness.tray()).toEqual([]);
    microphone.release();
    await settle();
    await nextTick();
    expect($('.bars')?.classList.contains('starting')).toBe(false);
    expect(harness.tray().at(-1)).toEqual({ isRecording: true, isPaused: false });
  });

  it('shows the time and the paused state', async () => {
    await show('#/waveform');
    await harness.record(65);
    await nextTick();
    expect($('.timer')?.textContent).toBe('01:05');
    $('.pause-btn')!.click();
    await settle();
    await nextTick();
    expect($('.pill')?.classList.contains('paused')).toBe(true);
    expect(labels()[0]).toBe('Resume recording');
    expect(harness.tray().at(-1)).toEqual({ isRecording: true, isPaused: true });
  });

  it('a button click does not open the library; a click on the pill does', async () => {
    await show('#/waveform');
    $('.pause-btn')!.click();
    await settle();
    expect(harness.host.argsOf('create_library_window')).toHaveLength(0);
    $('.logo')!.click();
    await settle();
    expect(harness.host.argsOf('create_library_window')).toHaveLength(1);
  });

  // The local back end saves on this machine: its texts never speak of an upload.
  it.each([
    ['local', 'Retry saving'],
    ['morva', 'Retry upload'],
  ] as const)('after a failed save on the %s back end offers "%s", continue and discard', async (backend, retry) => {
    await show('#/waveform', backend);
    harness.finalizeAnswers.push(() => Promise.reject('disk full'));
    await harness.record(3);
    $('.stop-btn')!.click();
    await settle();
    await nextTick();
    expect($('.status-icon.err')?.textContent).toBe('✗');
    expect(labels()).toEqual([retry, 'Continue recording', 'Discard recording']);
    $('.retry-btn')!.click();
    await settle();
    await nextTick();
    expect($('.status-icon.ok')?.textContent).toBe('✓');
  });

  // The meter's level reaches the bars once a block; a change no bar shows by a whole pixel
  // writes nothing to them, so the pill is not drawn again for it.
  it('bars follow the level in whole pixels of their row and stay untouched by smaller changes', async () => {
    await show('#/waveform');
    const scales = () => [...root.querySelectorAll<HTMLElement>('.bars .bar')].map((bar) => bar.style.transform);
    async function nextRead(level: number) {
      spectrum.byte = level;
      await vi.advanceTimersByTimeAsync(93);
      await nextTick();
    }
    await nextRead(255);
    expect(scales()).toEqual(new Array(3).fill('scaleY(1)'));
    await nextRead(64);
    expect(scales()).toEqual(new Array(3).fill(`scaleY(${14 / 18})`));
    const writes: MutationRecord[] = [];
    const observer = new MutationObserver((records) => writes.push(...records));
    observer.observe($('.bars')!, { attributes: true, subtree: true });
    await nextRead(65);
    observer.disconnect();
    expect(writes).toEqual([]);
    await nextRead(0);
    expect(scales()).toEqual(new Array(3).fill('scaleY(0.12)'));
  });

  it('says while the sound server is away that the recording goes on as silence, its bars flat', async () => {
    await show('#/waveform');
    spectrum.byte = 255;
    await vi.advanceTimersByTimeAsync(93);
    await nextTick();
    const scales = () => [...root.querySelectorAll<HTMLElement>('.bars .bar')].map((bar) => bar.style.transform);
    expect(scales()).toEqual(new Array(3).fill('scaleY(1)'));
    expect($('.pill')?.getAttribute('title')).toBeNull();
    harness.host.send('recording-capture://sound-server', { connected: false });
    await nextTick();
    expect($('.pill')?.getAttribute('title')).toBe('The sound server stopped; recording continues as silence until it is back');
    expect(scales()).toEqual(new Array(3).fill('scaleY(0.12)'));
    harness.host.send('recording-capture://sound-server', { connected: true });
    await nextTick();
    expect($('.pill')?.getAttribute('title')).toBeNull();
    expect(scales()).toEqual(new Array(3).fill('scaleY(1)'));
  });

  it('shows why a start failed until the window closes', async () => {
    await show('#/waveform', 'local', (pill) => {
      pill.capture.failure = 'Could not start recording: the sound server is not running';
    });
    await settle();
    await nextTick();
    expect($('.start-failure')?.getAttribute('title')).toBe('Could not start recording: the sound server is not running');
    expect(root.querySelectorAll('.bars .bar')).toHaveLength(0);
  });

  it('marks a disk without room while it records, its title saying what room is needed', async () => {
    await show('#/waveform');
    await harness.record(3);
    expect($('.disk-full-mark')).toBeNull();
    harness.host.send('recorder://disk-full', { full: true, heldBytes: 2 * 1024 * 1024, limitReached: false, error: 'No space left on device' });
    await nextTick();
    const said = $('.disk-full-mark')?.getAttribute('title');
    expect(said).toMatch(/^The disk is full: free at least 2 MB\. The recording goes on in memory/);
    expect($('.pill')?.classList.contains('disk-full')).toBe(true);
    expect($('.pill')?.getAttribute('title')).toBe(said);
    expect(root.querySelectorAll('.bars .bar')).toHaveLength(3);
    harness.host.send('recorder://disk-full', { full: false, heldBytes: 0, limitReached: false, error: '' });
    await nextTick();
    expect($('.disk-full-mark')).toBeNull();
    expect($('.pill')?.hasAttribute('title')).toBe(false);
  });

  it('draws nothing while the library shows the recording', async () => {
    await show('#/waveform?pillHidden=1');
    expect($('.stage')).not.toBeNull();
    expect($('.pill')).toBeNull();
    harness.host.send('recorder://pill-visible', true);
    await nextTick();
    expect($('.pill')).not.toBeNull();
  });

  it('reads the meeting of its address', async () => {
    await show('#/waveform?meetingId=0042', 'morva');
    await vi.advanceTimersByTimeAsync(1000);
    expect(harness.lastState().meetingId).toBe(42);
  });
});
