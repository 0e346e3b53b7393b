// The pill's start of its recording: the sources the settings choose, the window shown, the
// capture started and the meter and tray told; a start that cannot record closes the window.
import type { Ref } from 'vue';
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
  broadcastState(phase?: PillPhase): void;
}

export interface PillStart {
  /**
   * Asks for the sources of the window's first start at once: the start waits for them beside
   * the backend and the listeners, not after them.
   */
  loadSourcesAhead(): void;
  beginRecording(): Promise<void>;
}

export function createPillStart({ recorder, meter, window: win, stopRequested, broadcastState }: StartParts): PillStart {
  let firstSources: Promise<RecordingSources> | null = null;

  async function abortStart(): Promise<void> {
    broadcastState('closed');
    await setTrayRecording(false, false);
    try {
      await win.close();
    } catch {
      // Closing is all that is left to do.
    }
  }

  async function beginRecording(): Promise<void> {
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
      await abortStart();
      return;
    }
    // Not waited for: the back end's pill watcher decides the window's visibility anyway, and the
    // capture need not start after it.
    win.show().catch(() => {});
    try {
      await recorder.startRecording(mode);
    } catch (failure) {
      console.error('Failed to start recording', failure);
      if (!stopRequested.value) await abortStart();
      return;
    }
    const analyser = recorder.getAnalyser();
    if (analyser) meter.start(analyser);
    await setTrayRecording(true, false);
  }

  return {
    loadSourcesAhead() {
      firstSources = loadRecordingSources();
      firstSources.catch(() => {});
    },
    beginRecording,
  };
}
