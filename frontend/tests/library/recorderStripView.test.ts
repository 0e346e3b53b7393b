import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { createApp, h, nextTick, type App } from 'vue';
import RecorderStrip from '@/components/library/RecorderStrip.vue';
import { installFakeHost, removeFakeHost, type FakeHost } from '@/host/testing/fakeHost';
import { settle } from '../support/fakeAudio';

let host: FakeHost;
let app: App | null = null;
let root: HTMLElement;

beforeEach(() => {
  host = installFakeHost('library');
  root = document.createElement('div');
  document.body.appendChild(root);
});

// The strip of the library's detail of the recording `shown`.
function mount(shown: string) {
  app = createApp({ render: () => h(RecorderStrip, { meetingId: shown }) });
  app.mount(root);
}

afterEach(() => {
  app?.unmount();
  app = null;
  root.remove();
  removeFakeHost();
});

const failed = (meetingId: number | null, localRecordingId: string | null) => ({
  bars: [],
  durationSeconds: 12,
  isPaused: false,
  meetingId,
  localRecordingId,
  phase: 'failed',
});

describe('the recorder strip', () => {
  // A local recording is saved on this machine: its failure is no upload's.
  it.each([
    ['a local recording', 'L1', failed(null, 'L1'), 'Saving failed'],
    ['a cloud recording', '42', failed(42, null), 'Upload failed'],
  ])('says of the failed save of %s its own text', async (_what, shown, state, said) => {
    mount(shown);
    await settle();
    host.send('recorder://state', state);
    await nextTick();
    expect(root.querySelector('.recorder-strip__label')?.textContent).toBe(said);
  });
});
