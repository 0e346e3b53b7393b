// The state one recorder window shares between its start, its watches and its stop flow.
import type { Ref } from 'vue';
import type { FinishedRecordingMeta, RecordingBackend } from '@/lib/useBackend';
import type { AudioRecorder } from '@/recorder/useAudioRecorder';
import type { LevelMeter } from '@/recorder/useLevelMeter';

export type PillPhase = 'starting' | 'recording' | 'uploading' | 'success' | 'failed' | 'closed';

export type FinalizeOutcome = 'success' | 'failed';

/** The payload of "recorder://state". */
export interface RecorderStateEvent {
  bars: number[];
  durationSeconds: number;
  isPaused: boolean;
  meetingId: number | null;
  localRecordingId: string | null;
  phase: PillPhase;
}

/** The window operations the pill uses; every one may fail. */
export interface PillWindow {
  show(): Promise<void>;
  close(): Promise<void>;
  setPosition(x: number, y: number): Promise<void>;
  /** Where the window is, in the logical pixels setPosition takes. */
  position(): Promise<{ x: number; y: number }>;
  setIgnoreCursorEvents(ignore: boolean): Promise<void>;
}

export interface PillContext {
  recorder: AudioRecorder;
  meter: LevelMeter;
  window: PillWindow;
  backend: Ref<RecordingBackend | null>;
  meetingId: Ref<number | null>;
  localAppendId: string | null;
  forceNew: boolean;
  auto: boolean;
  expanded: Ref<boolean>;
  isFinalizing: Ref<boolean>;
  finalizeOutcome: Ref<FinalizeOutcome | null>;
  /** Why the last finalize failed, as its failure says it; none unless the outcome is "failed". */
  finalizeFailure: Ref<string | null>;
  pendingAudio: Ref<Blob | null>;
  pendingMeta: Ref<FinishedRecordingMeta | null>;
  stopRequested: Ref<boolean>;
  silencePromptAt: Ref<number | null>;
  broadcastState(phase?: PillPhase): void;
  beginRecording(): Promise<void>;
  /** Resolves once no start is on its way to the capture (a stop waits for it). */
  startSettled(): Promise<void>;
  setTrayRecording(isRecording: boolean, isPaused: boolean): Promise<void>;
  /** Withdraws a silence prompt that is out (not awaited). */
  withdrawSilencePrompt(): void;
  /** Withdraws a meeting-end prompt that is out (not awaited). */
  withdrawMeetingEndPrompt(): void;
  stopSilenceWatch(): void;
}
