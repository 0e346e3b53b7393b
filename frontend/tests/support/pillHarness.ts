// One recorder window against the fake host: the back end's capture and commands, the window's
// operations, with helpers to record, stop and read what the pill told the others.
import { vi } from 'vitest';
import { effectScope } from 'vue';
import { installFakeHost, type FakeHost } from '@/host/testing/fakeHost';
import type { DraftRecord } from '@/lib/backendBridge';
import { clearPlatformCapabilitiesCache } from '@/lib/usePlatformCapabilities';
import type { PillWindow, RecorderStateEvent } from '@/recorder/pillContext';
import { useRecorderPill, type RecorderPill } from '@/recorder/useRecorderPill';
import { parseWaveformQuery } from '@/recorder/waveformQuery';
import { capabilities, FakeCapture, fakeAudio, settle, type FakeAudio } from './fakeAudio';

export class FakePillWindow implements PillWindow {
  readonly calls: string[] = [];
  failClose = false;
  failMove = false;
  at = { x: 0, y: 0 };
  async show() {
    this.calls.push('show');
  }
  async close() {
    this.calls.push('close');
    if (this.failClose) throw 'window gone';
  }
  async setPosition(x: number, y: number) {
    this.calls.push(`move ${x},${y}`);
    if (this.failMove) throw 'cannot move';
    this.at = { x, y };
  }
  async position() {
    return this.at;
  }
  async setIgnoreCursorEvents(ignore: boolean) {
    this.calls.push(`ignore ${ignore}`);
  }
  get closed() {
    return this.calls.includes('close');
  }
}

/** A promise the test settles by hand. */
export function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export interface PillSetup {
  query?: Record<string, string>;
  backend?: 'local' | 'morva';
  sources?: { mic: boolean; systemAudio: boolean };
  silenceDetection?: boolean;
}

export class PillHarness {
  readonly host: FakeHost;
  readonly audio: FakeAudio = fakeAudio();
  readonly capture: FakeCapture;
  readonly window = new FakePillWindow();
  readonly errors: unknown[][] = [];
  /** Answers of the backend's finalize, in order; a default success when none is queued. */
  readonly finalizeAnswers: (() => Promise<unknown>)[] = [];
  pill!: RecorderPill;
  private readonly scope = effectScope();

  constructor(readonly setup: PillSetup = {}) {
    clearPlatformCapabilitiesCache();
    this.host = installFakeHost('waveform');
    const host = this.host;
    this.capture = new FakeCapture(host);
    const sources = setup.sources ?? { mic: true, systemAudio: false };
    host.store().set('recordMicEnabled', sources.mic);
    host.store().set('recordSystemAudioEnabled', sources.systemAudio);
    if (setup.backend === 'local') host.store().set('backend', 'local');
    if (setup.silenceDetection === false) host.store().set('silenceDetectionEnabled', false);
    host.handle('platform_capabilities', () => capabilities(true));
    for (const cmd of [
      'set_tray_recording',
      'show_silence_prompt',
      'dismiss_silence_prompt',
      'create_library_window',
      'discard_pending_audio',
      'discard_recording_draft',
      'buffer_pending_audio',
    ]) {
      host.handle(cmd, () => null);
    }
    host.handle(
      'append_recording_draft',
      ({ draft, offset, audio, capturedFrames }: { draft: DraftRecord; offset: number; audio: ArrayLike<number>; capturedFrames?: number }) => {
        this.draftPieces.push({ draft, offset, bytes: audio.length, capturedFrames });
        return offset + audio.length;
      },
    );
    host.handle('local_recording_id_for_start', ({ createdAt }: { createdAt: string }) => `id-for-${createdAt}`);
    const finalize = () => (this.finalizeAnswers.shift() ?? (() => Promise.resolve(undefined)))();
    host.handle('local_finalize_recording', async () => (await finalize()) ?? { backend: 'local', id: 'rec-1', title: 'T', status: 'done' });
    // The cloud upload: presign, upload, confirm; the finalize answers gate the presign step.
    host.handle('put_presigned', () => 200);
    host.handle('api_request', async ({ method, path }: { method: string; path: string }) => {
      if (path.endsWith('/presign')) {
        const answer = await finalize();
        return answer ?? { status: 200, data: { meetingId: 555, presignedUrl: 'https://up' } };
      }
      if (path.endsWith('/confirm')) return { status: 202, data: null };
      if (method === 'GET' && path.startsWith('/desktop/meetings/')) return { status: 200, data: { meeting: { title: 'Design review' } } };
      if (method === 'GET' && path.startsWith('/meetings?')) return { status: 200, data: { meetings: this.scheduled } };
      return { status: 404, data: null };
    });
    vi.spyOn(console, 'error').mockImplementation((...args) => void this.errors.push(args));
  }

  /** What the pill handed to the back end's draft: its record, the offset and the length of each piece. */
  readonly draftPieces: { draft: DraftRecord; offset: number; bytes: number; capturedFrames?: number }[] = [];

  /** The meetings the calendar answers for the automatic match. */
  scheduled: unknown[] = [];

  async open(): Promise<this> {
    this.pill = this.scope.run(() => useRecorderPill(parseWaveformQuery(this.setup.query ?? {}), { audio: this.audio.env, window: this.window }))!;
    await this.pill.mount();
    await settle();
    return this;
  }

  close(): void {
    this.pill?.unmount();
    this.scope.stop();
  }

  /**
   * Runs `seconds` of capture: the back end streams the sources of the capture about every 93 ms
   * (a block's time) at `level` of full scale, as it captures them.
   */
  async record(seconds: number, level = 0.2): Promise<void> {
    const capture = this.capture;
    const value = Math.trunc(level * 32767);
    const base = capture.has.microphone ? capture.captured.microphone : Math.floor((capture.captured.system * 441) / 160);
    const began = Date.now();
    const end = began + seconds * 1000;
    while (Date.now() + 93 <= end) {
      await vi.advanceTimersByTimeAsync(93);
      capture.captureTo(base + Math.round((Date.now() - began) * 44.1), value);
    }
    await vi.advanceTimersByTimeAsync(end - Date.now());
    capture.captureTo(base + Math.round(seconds * 44100), value);
    await settle();
  }

  /** An event from the back end or another window. */
  async send(event: string, payload: unknown = null): Promise<void> {
    this.host.send(event, payload);
    await settle();
  }

  states(): RecorderStateEvent[] {
    return this.host.emitted.filter((e) => e.event === 'recorder://state').map((e) => e.payload as RecorderStateEvent);
  }

  phases(): string[] {
    return this.states().map((s) => s.phase);
  }

  lastState(): RecorderStateEvent {
    return this.states().at(-1)!;
  }

  tray(): { isRecording: boolean; isPaused: boolean }[] {
    return this.host.argsOf('set_tray_recording') as { isRecording: boolean; isPaused: boolean }[];
  }

  finalizeCalls(): Record<string, unknown>[] {
    return this.host.argsOf('local_finalize_recording') as Record<string, unknown>[];
  }

  presignCalls(): unknown[] {
    return this.host.calls.filter((c) => c.cmd === 'api_request' && String((c.args as { path: string }).path).endsWith('/presign'));
  }
}
