// The recorder window: opening it starts a recording; the pill keeps the tray and the other
// windows informed, watches for silence, hides while the library shows the recording, and hands
// the audio to the chosen backend at the end (finalizeFlow).
import { computed, ref, watch, type Ref } from 'vue';
import { emit, getCurrentWindow, listen, LogicalPosition, type UnlistenFn } from '@/host';
import { createApiClient } from '@/lib/autoJoin';
import { local, prompts, recorder as recorderCommands, windows } from '@/lib/backendBridge';
import { localRecordingIdFromIso } from '@/lib/localRecordingId';
import { pickDefaultMeeting } from '@/lib/pickDefaultMeeting';
import { resolveBackend, type RecordingBackend } from '@/lib/useBackend';
import {
  getMeetingEndReminderEnabled,
  getSilenceDetectionEnabled,
  loadRecordingSources,
  sourcesToMode,
} from '@/lib/useMeetingEndReminder';
import type { AudioEnvironment } from '@/recorder/audioEnvironment';
import { pillBars } from '@/recorder/centerOutBars';
import { createFinalizeFlow, type FinalizeFlow } from '@/recorder/finalizeFlow';
import { createMeetingEndWatch } from '@/recorder/meetingEndWatch';
import type { FinalizeOutcome, PillContext, PillPhase, PillWindow, RecorderStateEvent } from '@/recorder/pillContext';
import { createSilenceWatch } from '@/recorder/silenceWatch';
import { useAudioRecorder, type AudioRecorder } from '@/recorder/useAudioRecorder';
import { useLevelMeter, type LevelMeter } from '@/recorder/useLevelMeter';
import type { WaveformQuery } from '@/recorder/waveformQuery';
import { createWindowDrag } from '@/recorder/windowDrag';

export const recorderStateEvent = 'recorder://state';
export const recordingRevealEvent = 'recording://reveal';

const heartbeatMs = 1000;
/** The automatic calendar match looks this far around now. */
const calendarMatchWindowMs = 7200 * 1000;

export interface RecorderPillOptions {
  audio?: Partial<AudioEnvironment>;
  window?: PillWindow;
}

export interface RecorderPill extends FinalizeFlow {
  recorder: AudioRecorder;
  meter: LevelMeter;
  phase: Ref<PillPhase>;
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

function hostWindow(): PillWindow {
  const current = getCurrentWindow();
  return {
    show: () => current.show(),
    close: () => current.close(),
    setPosition: (x, y) => current.setPosition(new LogicalPosition(x, y)),
    position: async () => {
      const at = await current.outerPosition();
      const scale = window.devicePixelRatio || 1;
      return { x: at.x / scale, y: at.y / scale };
    },
    setIgnoreCursorEvents: (ignore) => current.setIgnoreCursorEvents(ignore),
  };
}

function meetingIdOf(value: unknown): number | null {
  if (typeof value === 'number' && Number.isSafeInteger(value)) return value;
  if (typeof value === 'string' && /^\d+$/.test(value)) return Number(value);
  return null;
}

export function useRecorderPill(query: WaveformQuery, options: RecorderPillOptions = {}): RecorderPill {
  const recorder = useAudioRecorder(options.audio);
  const meter = useLevelMeter(options.audio);
  const win = options.window ?? hostWindow();
  const api = createApiClient();

  const backend = ref<RecordingBackend | null>(null) as Ref<RecordingBackend | null>;
  const meetingId = ref<number | null>(query.meetingId);
  const localRecordingId = ref<string | null>(null);
  const pillHidden = ref(false);
  const expanded = ref(false);
  const isFinalizing = ref(false);
  const finalizeOutcome = ref<FinalizeOutcome | null>(null);
  const pendingAudio = ref<Blob | null>(null) as Ref<Blob | null>;
  const pendingMeta = ref<PillContext['pendingMeta']['value']>(null);
  const stopRequested = ref(false);
  const silencePromptAt = ref<number | null>(null);
  let closedSent = false;

  const phase = computed<PillPhase>(() => {
    if (finalizeOutcome.value) return finalizeOutcome.value;
    if (isFinalizing.value) return 'uploading';
    return recorder.isRecording.value ? 'recording' : 'starting';
  });

  function broadcastState(explicit?: PillPhase): void {
    if (closedSent) return;
    const sent = explicit ?? phase.value;
    if (sent === 'closed') closedSent = true;
    const state: RecorderStateEvent = {
      bars: pillBars(recorder.frameLevels.value),
      durationSeconds: recorder.durationSeconds.value,
      isPaused: recorder.isPaused.value,
      meetingId: meetingId.value,
      localRecordingId: backend.value?.id === 'local' ? localRecordingId.value : null,
      phase: sent,
    };
    emit(recorderStateEvent, state).catch(() => {});
  }

  async function setTrayRecording(isRecording: boolean, isPaused: boolean): Promise<void> {
    try {
      await recorderCommands.setTrayRecording(isRecording, isPaused);
    } catch (failure) {
      console.error('Failed to update tray recording state', failure);
    }
  }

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

  async function beginRecording(): Promise<void> {
    broadcastState('starting');
    let mode = null;
    try {
      mode = sourcesToMode(await loadRecordingSources());
    } catch (failure) {
      console.error('Failed to read recording sources', failure);
    }
    if (!mode) {
      await abortStart();
      return;
    }
    try {
      await win.show();
    } catch {
      // The back end's pill watcher decides the window's visibility anyway.
    }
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

  async function meetingTitleForPrompt(): Promise<string | null> {
    if (backend.value?.id !== 'morva' || meetingId.value === null) return null;
    try {
      const data = (await api.getMeeting(meetingId.value)) as { meeting?: { title?: unknown } } | null;
      const title = data?.meeting?.title;
      return typeof title === 'string' && title !== '' ? title : null;
    } catch {
      return null;
    }
  }
  const silence = createSilenceWatch(ctx, flow.handleStop, meetingTitleForPrompt);
  const meetingEnd = createMeetingEndWatch(ctx, api, flow.handleStop);
  const drag = createWindowDrag(
    (x, y) => win.setPosition(x, y),
    () => win.position(),
  );

  // The id the local recording will have; numbered so a late answer never overwrites a newer one.
  let localIdRequest = 0;
  async function resolveLocalRecordingId(): Promise<void> {
    const request = ++localIdRequest;
    const startedAt = recorder.startedAt.value;
    if (startedAt === null || backend.value?.id !== 'local') {
      localRecordingId.value = null;
      return;
    }
    if (query.localAppendId) {
      localRecordingId.value = query.localAppendId;
      return;
    }
    try {
      const id = await local.recordingIdForStart(startedAt, query.forceNew);
      if (request === localIdRequest) localRecordingId.value = id;
    } catch (failure) {
      console.error('Failed to resolve local recording id; using new-recording id', failure);
      if (request === localIdRequest) localRecordingId.value = localRecordingIdFromIso(startedAt);
    }
  }
  watch([recorder.startedAt, () => backend.value?.id], () => void resolveLocalRecordingId(), { immediate: true });

  // Every block changes the levels, so the other windows follow the pill about eleven times a second.
  watch(
    [recorder.frameLevels, recorder.durationSeconds, recorder.isPaused, isFinalizing, finalizeOutcome],
    () => broadcastState(),
    { flush: 'sync' },
  );
  const heartbeat = setInterval(() => broadcastState(), heartbeatMs);

  async function attachCurrentMeeting(): Promise<void> {
    if (!query.auto || backend.value?.id !== 'morva') return;
    try {
      const now = Date.now();
      const meetings = await api.listScheduledMeetings(
        new Date(now - calendarMatchWindowMs).toISOString(),
        new Date(now + calendarMatchWindowMs).toISOString(),
      );
      const pick = pickDefaultMeeting(meetings, now);
      const id = pick.kind === 'current' ? meetingIdOf(pick.featured?.id) : null;
      if (id !== null) meetingId.value = id;
    } catch (failure) {
      console.error('Auto-trigger calendar match failed; recording unattached', failure);
    }
  }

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

  // Listeners, removed at unmount; one that registers after unmount is removed at once.
  const unlisteners: UnlistenFn[] = [];
  let unmounted = false;
  async function on<T>(event: string, handler: (payload: T) => void): Promise<void> {
    try {
      const unlisten = await listen<T>(event, (message) => handler(message.payload));
      if (unmounted) void unlisten();
      else unlisteners.push(unlisten);
    } catch (failure) {
      console.error(`Failed to listen for ${event}`, failure);
    }
  }

  async function mount(): Promise<void> {
    document.documentElement.style.background = 'transparent';
    document.body.style.background = 'transparent';
    backend.value = await resolveBackend();
    setPillHidden(query.pillHidden);
    await Promise.all([
      on<boolean>('recorder://pill-visible', (visible) => setPillHidden(!visible)),
      on('pending-upload://succeeded', () => flow.onPendingUploadSucceeded()),
      on('tray://pause-recording', () => void handlePause()),
      on('tray://resume-recording', () => void handleResume()),
      on('tray://stop-recording', () => void flow.handleStop()),
    ]);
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
    if (query.auto) void attachCurrentMeeting();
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
    silence.stop();
    meetingEnd.stop();
    meetingEnd.withdraw();
    clearInterval(heartbeat);
    flow.cancelCloseTimer();
    for (const unlisten of unlisteners.splice(0)) void unlisten();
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
