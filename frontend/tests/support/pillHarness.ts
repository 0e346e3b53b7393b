// One recorder window against the fake host: its audio graph, its window operations and the back
// end's commands, with helpers to record, stop and read what the pill told the others.
import { vi } from 'vitest';
import { effectScope } from 'vue';
import { installFakeHost, type FakeHost } from '@/host/testing/fakeHost';
import type { DraftRecord } from '@/lib/backendBridge';
import { clearPlatformCapabilitiesCache } from '@/lib/usePlatformCapabilities';
import type { PillWindow, RecorderStateEvent } from '@/recorder/pillContext';
import { useRecorderPill, type RecorderPill } from '@/recorder/useRecorderPill';
import { parseWaveformQuery } from '@/recorder/waveformQuery';
import { capabilities, fakeAudio, micBlock, settle, type FakeAudio } from './fakeAudio';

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
    const sources = setup.sources ?? { mic: true, systemAudio: false };
    host.store().set('recordMicEnabled', sources.mic);
    host.store().set('recordSystemAudioEnabled', sources.systemAudio);
    if (setup.backend === 'local') host.store().set('backend', 'local');
    if (setup.silenceDetection === false) host.store().set('silenceDetectionEnabled', false);
    host.handle('platform_capabilities', () => capabilities(true));
    for (const cmd of [
      'start_system_audio_capture',
      'stop_system_audio_capture',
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
    host.handle('append_recording_draft', ({ draft, offset, audio }: { draft: DraftRecord; offset: number; audio: ArrayLike<number> }) => {
      this.draftPieces.push({ draft, offset, bytes: audio.length });
      return offset + audio.length;
    });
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
  readonly draftPieces: { draft: DraftRecord; offset: number; bytes: number }[] = [];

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

  /** Runs `seconds` of capture: a block about every 93 ms (4,096 frames), the clock moving with them. */
  async record(seconds: number, level = 0.2): Promise<void> {
    const end = Date.now() + seconds * 1000;
    while (Date.now() + 93 <= end) {
      await vi.advanceTimersByTimeAsync(93);
      this.audio.context?.processor?.block(micBlock(level));
    }
    await vi.advanceTimersByTimeAsync(end - Date.now());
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
