// The recorder window: opening it starts a recording; the pill keeps the tray and the other
// windows informed, watches for silence, hides while the library shows the recording, and hands
// the audio to the chosen backend at the end (finalizeFlow). What it sends is pillBroadcast, the
// cloud meeting it looks up is pillMeeting; this module starts the recording and holds the parts.
import { computed, ref, watch, type Ref } from 'vue';
import { emit } from '@/host';
import { createApiClient } from '@/lib/autoJoin';
import { prompts, windows, type DraftRecord } from '@/lib/backendBridge';
import { hostSubscriptions } from '@/lib/hostSubscriptions';
import { resolveBackend, type RecordingBackend } from '@/lib/useBackend';
import {
  getMeetingEndReminderEnabled,
  getSilenceDetectionEnabled,
  loadRecordingSources,
  sourcesToMode,
  type RecordingSources,
} from '@/lib/useMeetingEndReminder';
import type { AudioEnvironment } from '@/recorder/audioEnvironment';
import { createFinalizeFlow, failedMarkText, type FinalizeFlow } from '@/recorder/finalizeFlow';
import { defaultRecordingTitle } from '@/lib/meetingDates';
import { createMeetingEndWatch } from '@/recorder/meetingEndWatch';
import { createRecordingDraft, type DraftSend } from '@/recorder/recordingDraft';
import { localRecordingIdOf, setTrayRecording, stateBroadcast } from '@/recorder/pillBroadcast';
import type { FinalizeOutcome, PillContext, PillPhase, PillWindow } from '@/recorder/pillContext';
import { pillMeeting } from '@/recorder/pillMeeting';
import { hostWindow } from '@/recorder/pillWindow';
import { createSilenceWatch } from '@/recorder/silenceWatch';
import { useAudioRecorder, type AudioRecorder } from '@/recorder/useAudioRecorder';
import { useLevelMeter, type LevelMeter } from '@/recorder/useLevelMeter';
import type { WaveformQuery } from '@/recorder/waveformQuery';
import { createWindowDrag } from '@/recorder/windowDrag';

export const recordingRevealEvent = 'recording://reveal';

export interface RecorderPillOptions {
  audio?: Partial<AudioEnvironment>;
  window?: PillWindow;
  draftSend?: DraftSend;
}

export interface RecorderPill extends FinalizeFlow {
  recorder: AudioRecorder;
  meter: LevelMeter;
  phase: Ref<PillPhase>;
  /** What the failed mark says when pointed at: the cause, and that the audio is kept. */
  failureText: Ref<string>;
  pillHidden: Ref<boolean>;
  expanded: Ref<boolean>;
  meetingId: Ref<number | null>;
  localRecordingId: Ref<string | null>;
  backend: Ref<RecordingBackend | null>;
  mount(): Promise<void>;
  unmount(): void;
  handlePause(): Promise<void>;
  handleResume(): Promise<void>;
  expand(): void;
  collapse(): void;
  openMeetingsWindow(): Promise<void>;
  startDrag(event: PointerEvent): void;
}

export function useRecorderPill(query: WaveformQuery, options: RecorderPillOptions = {}): RecorderPill {
  // Declared before the recorder, which hands it every encoded piece.
  const draft = createRecordingDraft(() => draftRecord(), options.draftSend);
  const recorder = useAudioRecorder(options.audio, (bytes) => draft.add(bytes));
  const meter = useLevelMeter();
  const win = options.window ?? hostWindow();
  const api = createApiClient();

  const backend = ref<RecordingBackend | null>(null) as Ref<RecordingBackend | null>;
  const meetingId = ref<number | null>(query.meetingId);
  const pillHidden = ref(false);
  const expanded = ref(false);
  const isFinalizing = ref(false);
  const finalizeOutcome = ref<FinalizeOutcome | null>(null);
  const finalizeFailure = ref<string | null>(null);
  const pendingAudio = ref<Blob | null>(null) as Ref<Blob | null>;
  const pendingMeta = ref<PillContext['pendingMeta']['value']>(null);
  const stopRequested = ref(false);
  const silencePromptAt = ref<number | null>(null);

  const phase = computed<PillPhase>(() => {
    if (finalizeOutcome.value) return finalizeOutcome.value;
    if (isFinalizing.value) return 'uploading';
    return recorder.isRecording.value ? 'recording' : 'starting';
  });
  const failureText = computed(() => failedMarkText(finalizeFailure.value));
  const localRecordingId = localRecordingIdOf(recorder, backend, query);

  // What the back end keeps beside the draft: what the finalize of this capture would be given.
  function draftRecord(): DraftRecord | null {
    const startedAt = recorder.startedAt.value;
    const chosen = backend.value;
    if (!startedAt || !chosen) return null;
    const earlier = pendingMeta.value;
    const record: DraftRecord = {
      startedAt,
      recordingStartedAt: earlier?.startAt ?? startedAt,
      title: defaultRecordingTitle(startedAt),
      backend: chosen.id,
      durationSeconds: recorder.durationSeconds.value,
      forceNew: earlier?.forceNew ?? query.forceNew,
    };
    const meeting = earlier?.meetingId ?? meetingId.value;
    if (meeting !== null && meeting !== undefined) record.meetingId = meeting;
    const appendTo = earlier?.localAppendId ?? query.localAppendId;
    if (appendTo) record.appendTo = appendTo;
    return record;
  }
  // Each capture hands over its own draft; a stop ends it (the finalize takes the whole audio).
  watch(
    recorder.isRecording,
    (recording) => {
      if (recording) draft.begin();
      else void draft.end();
    },
    { flush: 'sync' },
  );
  const { broadcastState, stopHeartbeat } = stateBroadcast({ recorder, phase, backend, meetingId, localRecordingId, isFinalizing, finalizeOutcome });

  function withdrawSilencePrompt(): void {
    if (silencePromptAt.value === null) return;
    silencePromptAt.value = null;
    prompts.dismissSilence().catch(() => {});
  }

  async function abortStart(): Promise<void> {
    broadcastState('closed');
    await setTrayRecording(false, false);
    try {
      await win.close();
    } catch {
      // Closing is all that is left to do.
    }
  }

  // The sources of the window's first start, asked for as the mount begins: the start waits for
  // them beside the backend and the listeners, not after them.
  let firstSources: Promise<RecordingSources> | null = null;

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

  const ctx: PillContext = {
    recorder,
    meter,
    window: win,
    backend,
    meetingId,
    localAppendId: query.localAppendId,
    forceNew: query.forceNew,
    auto: query.auto,
    expanded,
    isFinalizing,
    finalizeOutcome,
    finalizeFailure,
    pendingAudio,
    pendingMeta,
    stopRequested,
    silencePromptAt,
    broadcastState,
    beginRecording,
    setTrayRecording,
    withdrawSilencePrompt,
    withdrawMeetingEndPrompt: () => meetingEnd.withdraw(),
    stopSilenceWatch: () => silence.stop(),
  };
  const flow = createFinalizeFlow(ctx);

  const meeting = pillMeeting(api, backend, meetingId);
  const silence = createSilenceWatch(ctx, flow.handleStop, meeting.titleForPrompt);
  const meetingEnd = createMeetingEndWatch(ctx, api, flow.handleStop);
  const drag = createWindowDrag(
    (x, y) => win.setPosition(x, y),
    () => win.position(),
  );

  function setPillHidden(hidden: boolean): void {
    pillHidden.value = hidden;
    win.setIgnoreCursorEvents(hidden).catch(() => {});
  }

  async function handlePause(): Promise<void> {
    // Once a stop began the tray shows no recording; a late pause must not bring it back.
    if (stopRequested.value) return;
    recorder.pauseRecording();
    meetingEnd.withdraw();
    await setTrayRecording(true, true);
  }

  async function handleResume(): Promise<void> {
    if (stopRequested.value) return;
    recorder.resumeRecording();
    await setTrayRecording(true, false);
  }

  // Listeners, removed at unmount.
  const events = hostSubscriptions();
  const on = events.on;
  let unmounted = false;
  // A browser tab closed mid-recording: what the last hand-over did not carry goes now.
  const leave = () => draft.leave();

  async function mount(): Promise<void> {
    window.addEventListener('pagehide', leave);
    document.documentElement.style.background = 'transparent';
    document.body.style.background = 'transparent';
    // What the start needs is asked for at once and side by side; the capture starts once the
    // tray's and the library's listeners are in place.
    firstSources = loadRecordingSources();
    firstSources.catch(() => {});
    const chosen = resolveBackend();
    setPillHidden(query.pillHidden);
    const listening = Promise.all([
      on<boolean>('recorder://pill-visible', (visible) => setPillHidden(!visible)),
      on('pending-upload://succeeded', () => flow.onPendingUploadSucceeded()),
      on('tray://pause-recording', () => void handlePause()),
      on('tray://resume-recording', () => void handleResume()),
      on('tray://stop-recording', () => void flow.handleStop()),
    ]);
    backend.value = await chosen;
    await listening;
    await beginRecording();
    if (unmounted) return;
    let silenceDetection = true;
    try {
      silenceDetection = await getSilenceDetectionEnabled();
    } catch {
      // An unreadable setting leaves the detection on.
    }
    // A stop during the start ends the recording before the watch would have anything to watch.
    if (silenceDetection && !stopRequested.value) silence.start();
    await startMeetingEndWatch();
    await Promise.all([
      on('silence-prompt://keep', () => silence.onSilenceKeep()),
      on('silence-prompt://stop', () => silence.onSilenceStop()),
      on('auto-record://stop', () => void flow.handleStop()),
      on('meeting-end-prompt://keep', () => meetingEnd.onKeep()),
      on('meeting-end-prompt://stop', () => void meetingEnd.onStop()),
    ]);
    if (query.auto) void meeting.attachCurrent();
  }

  // The reminder needs the cloud backend and a meeting; it follows the meeting as it changes.
  async function startMeetingEndWatch(): Promise<void> {
    let enabled = true;
    try {
      enabled = await getMeetingEndReminderEnabled();
    } catch {
      // An unreadable setting leaves the reminder on.
    }
    if (!enabled || backend.value?.id !== 'morva' || unmounted) return;
    watch(meetingId, (id) => void meetingEnd.resolve(id), { immediate: true });
    meetingEnd.start();
  }

  function unmount(): void {
    unmounted = true;
    window.removeEventListener('pagehide', leave);
    silence.stop();
    meetingEnd.stop();
    meetingEnd.withdraw();
    stopHeartbeat();
    flow.cancelCloseTimer();
    events.stopAll();
    drag.endDrag();
    meter.stop();
    withdrawSilencePrompt();
    // The page ends with its window; a capture still running is released, its audio dropped.
    if (recorder.isRecording.value) void recorder.stopRecording();
  }

  return {
    ...flow,
    recorder,
    meter,
    phase,
    failureText,
    pillHidden,
    expanded,
    meetingId,
    localRecordingId,
    backend,
    mount,
    unmount,
    handlePause,
    handleResume,
    expand() {
      if (!isFinalizing.value && finalizeOutcome.value === null) expanded.value = true;
    },
    collapse() {
      expanded.value = false;
    },
    async openMeetingsWindow() {
      try {
        await windows.createLibrary();
        await emit(recordingRevealEvent);
      } catch (failure) {
        console.error('Failed to open meetings window', failure);
      }
    },
    startDrag: drag.startDrag,
  };
}
