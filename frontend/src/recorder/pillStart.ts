// The pill's start of its recording: the sources the settings choose, the window shown, the
// capture attached to and the meter and tray told; a start that cannot record says why and closes
// the window. A capture that ended before the page was up is saved like any stopped recording.
import type { Ref } from 'vue';
import { errorText } from '@/host';
import { loadRecordingSources, sourcesToMode, type RecordingSources } from '@/lib/useMeetingEndReminder';
import { setTrayRecording } from '@/recorder/pillBroadcast';
import type { PillPhase, PillWindow } from '@/recorder/pillContext';
import type { AudioRecorder } from '@/recorder/useAudioRecorder';
import type { LevelMeter } from '@/recorder/useLevelMeter';

export interface StartParts {
  recorder: AudioRecorder;
  meter: LevelMeter;
  window: PillWindow;
  stopRequested: Ref<boolean>;
  /** Why the last start failed, shown on the pill until the window closes; none otherwise. */
  startFailure: Ref<string | null>;
  broadcastState(phase?: PillPhase): void;
  /** Saves a capture that had ended before the page attached to it (the recorder's `captureEnded`). */
  onCaptureEnded(): Promise<void>;
}

/** How long a failed start shows its reason before the window closes. */
export const startFailureShowMs = 5000;

export interface PillStart {
  /**
   * Asks for the sources of the window's first start at once: the start waits for them beside
   * the backend and the listeners, not after them.
   */
  loadSourcesAhead(): void;
  beginRecording(): Promise<void>;
  /**
   * Resolves once no start is on its way to the capture: a stop waits for it, so that the capture
   * the start attaches to is ended and saved. From the window's creation the first start counts as
   * on its way (the window's opening began the capture).
   */
  settled(): Promise<void>;
  /** Lets go of whatever waits for a start that will not come (the window's mount failed). */
  release(): void;
}

function signal() {
  let resolve!: () => void;
  const promise = new Promise<void>((done) => (resolve = done));
  return { promise, resolve };
}

export function createPillStart({
  recorder,
  meter,
  window: win,
  stopRequested,
  startFailure,
  broadcastState,
  onCaptureEnded,
}: StartParts): PillStart {
  let firstSources: Promise<RecordingSources> | null = null;
  let attaching: ReturnType<typeof signal> | null = signal();

  function attached(): void {
    attaching?.resolve();
    attaching = null;
  }

  async function closeWindow(): Promise<void> {
    broadcastState('closed');
    try {
      await win.close();
    } catch {
      // Closing is all that is left to do.
    }
  }

  // The tray shows no recording at once; a reason stays in sight a while before the window goes.
  async function abortStart(reason: string | null = null): Promise<void> {
    await setTrayRecording(false, false);
    if (!reason) return closeWindow();
    startFailure.value = reason;
    setTimeout(() => void closeWindow(), startFailureShowMs);
  }

  async function beginRecording(): Promise<void> {
    attaching ??= signal();
    let started: boolean;
    try {
      started = await attach();
    } finally {
      attached();
    }
    if (!started) return;
    // A stop during the start ends the capture; the tray must not show it again.
    if (stopRequested.value) return;
    if (recorder.captureEnded.value) {
      await onCaptureEnded();
      return;
    }
    const levels = recorder.getLevelSource();
    if (levels) meter.start(levels);
    // The capture may be paused already (a pause came before the page was up): the tray says so.
    await setTrayRecording(true, recorder.isPaused.value);
  }

  /** Whether the recorder attached to the capture. */
  async function attach(): Promise<boolean> {
    broadcastState('starting');
    let mode = null;
    try {
      const sources = firstSources ?? loadRecordingSources();
      firstSources = null;
      mode = sourcesToMode(await sources);
    } catch (failure) {
      console.error('Failed to read recording sources', failure);
    }
    if (!mode) {
      await recorder.abandonCapture();
      await abortStart();
      return false;
    }
    // Not waited for: the back end's pill watcher decides the window's visibility anyway, and the
    // capture need not start after it.
    win.show().catch(() => {});
    try {
      await recorder.startRecording(mode);
      return true;
    } catch (failure) {
      console.error('Failed to start recording', failure);
      if (!stopRequested.value) await abortStart(errorText(failure));
      return false;
    }
  }

  return {
    loadSourcesAhead() {
      firstSources = loadRecordingSources();
      firstSources.catch(() => {});
    },
    beginRecording,
    settled: () => attaching?.promise ?? Promise.resolve(),
    release: attached,
  };
}
