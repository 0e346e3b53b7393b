// The recorder window: opening it starts a recording; the pill keeps the tray and the other
// windows informed, watches for silence, hides while the library shows the recording, and hands
// the audio to the chosen backend at the end (finalizeFlow). What it sends is pillBroadcast, the
// cloud meeting it looks up is pillMeeting; this module starts the recording and holds the parts.
import { computed, ref, watch, type Ref } from 'vue';
import { isInHost } from '@/host';
import { createApiClient } from '@/lib/autoJoin';
import { prompts, recorder as recorderBridge, recordingCaptureSoundServerEvent, type LostRecordingAnswer } from '@/lib/backendBridge';
import type { FinishedRecordingMeta } from '@/lib/meetingTypes';
import { hostSubscriptions } from '@/lib/hostSubscriptions';
import { resolveBackend, type RecordingBackend } from '@/lib/useBackend';
import { getMeetingEndReminderEnabled, getSilenceDetectionEnabled } from '@/lib/useMeetingEndReminder';
import type { AudioEnvironment } from '@/recorder/audioEnvironment';
import { createFinalizeFlow, failedMarkText, type FinalizeFlow } from '@/recorder/finalizeFlow';
import { createMeetingEndWatch } from '@/recorder/meetingEndWatch';
import { createRecordingDraft, type DraftSend } from '@/recorder/recordingDraft';
import { localRecordingIdOf, setTrayRecording, stateBroadcast } from '@/recorder/pillBroadcast';
import type { FinalizeOutcome, PillContext, PillPhase, PillWindow } from '@/recorder/pillContext';
import { diskFullEvent, diskRoomState, draftPerCapture, draftRecordOf } from '@/recorder/pillDraft';
import { createPillControls } from '@/recorder/pillControls';
import { pillMeeting } from '@/recorder/pillMeeting';
import { createPillStart } from '@/recorder/pillStart';
import { hostWindow } from '@/recorder/pillWindow';
import { createSilenceWatch } from '@/recorder/silenceWatch';
import { useAudioRecorder, type AudioRecorder } from '@/recorder/useAudioRecorder';
import { useLevelMeter, type LevelMeter } from '@/recorder/useLevelMeter';
import type { WaveformQuery } from '@/recorder/waveformQuery';
import { createWindowDrag } from '@/recorder/windowDrag';

export { recordingRevealEvent } from '@/recorder/pillControls';

/** What the pill says while the sound server is away. */
export const soundServerAwayText = 'The sound server stopped; recording continues as silence until it is back';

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
  /** Why the start failed, shown until the window closes; none otherwise. */
  startFailure: Ref<string | null>;
  /** The sound server is away: the recording goes on as silence until it is back. */
  soundServerAway: Ref<boolean>;
  /** What the pill says while the disk has no room for the recording; null while it has. */
  diskFullText: Ref<string | null>;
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
  const recorder = useAudioRecorder(options.audio, (bytes, capturedFrames) => draft.add(bytes, capturedFrames));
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
  const startFailure = ref<string | null>(null);
  const soundServerAway = ref(false);

  const phase = computed<PillPhase>(() => {
    if (finalizeOutcome.value) return finalizeOutcome.value;
    if (isFinalizing.value) return 'uploading';
    return recorder.isRecording.value ? 'recording' : 'starting';
  });
  const failureText = computed(() => failedMarkText(finalizeFailure.value));
  const localRecordingId = localRecordingIdOf(recorder, backend, query);

  const draftRecord = draftRecordOf({ recorder, backend, meetingId, pendingMeta, query });
  const diskRoom = diskRoomState();
  draftPerCapture(recorder, draft);
  const { broadcastState, stopHeartbeat } = stateBroadcast({ recorder, phase, backend, meetingId, localRecordingId, isFinalizing, finalizeOutcome });

  function withdrawSilencePrompt(): void {
    if (silencePromptAt.value === null) return;
    silencePromptAt.value = null;
    prompts.dismissSilence().catch(() => {});
  }

  const start = createPillStart({
    recorder,
    meter,
    window: win,
    stopRequested,
    startFailure,
    broadcastState,
    onCaptureEnded: saveEndedCapture,
  });

  // A stop came before the page was up: the capture is taken to its end (its clock then holds all
  // of it, which the short automatic recording's check needs) and saved as any stopped recording.
  // A manual one shows saving at once; an automatic one may still turn out short and be dropped.
  async function saveEndedCapture(): Promise<void> {
    if (!query.auto) isFinalizing.value = true;
    await recorder.endCapture();
    await flow.handleStop();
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
    beginRecording: start.beginRecording,
    startSettled: start.settled,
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

  const controls = createPillControls(ctx, pillHidden);
  const { setPillHidden, handlePause, handleResume } = controls;

  // Listeners, removed at unmount.
  const events = hostSubscriptions();
  const on = events.on;
  let unmounted = false;
  // A browser tab closed mid-recording: what the last hand-over did not carry goes now.
  const leave = () => draft.leave();

  // The window of a recorder page that was lost mid-recording (its web process ended) loads the
  // page again: this page continues that recording, what the lost one handed over coming first,
  // as after a finalize that failed. The capture runs on meanwhile; the back end's streams to this
  // page begin where the lost page's last handed-over audio ended.
  async function adoptLostRecording(taking: Promise<LostRecordingAnswer | null>): Promise<void> {
    let lost: LostRecordingAnswer | null = null;
    try {
      lost = await taking;
    } catch (failure) {
      console.error('Failed to take the recording of the lost recorder page', failure);
    }
    if (!lost || typeof lost.audio !== 'string' || typeof lost.recordingStartedAt !== 'string') return;
    const bytes = Uint8Array.from(atob(lost.audio), (c) => c.charCodeAt(0));
    if (bytes.length === 0) return;
    const meta: FinishedRecordingMeta = {
      startAt: lost.recordingStartedAt,
      endAt: new Date().toISOString(),
      durationSeconds: lost.durationSeconds,
      forceNew: lost.forceNew === true,
    };
    if (lost.meetingId !== undefined) meta.meetingId = lost.meetingId;
    if (lost.appendTo !== undefined) meta.localAppendId = lost.appendTo;
    pendingAudio.value = new Blob([bytes], { type: 'audio/mpeg' });
    pendingMeta.value = meta;
    console.info(`The recording of ${lost.recordingStartedAt} goes on after its recorder page was lost (${lost.durationSeconds} s kept)`);
  }

  async function mount(): Promise<void> {
    try {
      await mountParts();
    } finally {
      start.release();
    }
  }

  async function mountParts(): Promise<void> {
    const lost = isInHost() ? recorderBridge.takeLostRecording() : Promise.resolve(null);
    lost.catch(() => {});
    window.addEventListener('pagehide', leave);
    document.documentElement.style.background = 'transparent';
    document.body.style.background = 'transparent';
    // What the start needs is asked for at once and side by side; the capture starts once the
    // tray's and the library's listeners are in place.
    start.loadSourcesAhead();
    const chosen = resolveBackend();
    setPillHidden(query.pillHidden);
    const listening = Promise.all([
      on<boolean>('recorder://pill-visible', (visible) => setPillHidden(!visible)),
      on('pending-upload://succeeded', () => flow.onPendingUploadSucceeded()),
      on(diskFullEvent, (payload) => {
        // The back end saved, once there was room, the recording whose save found none.
        const saved = diskRoom.receive(payload);
        if (saved !== null && saved === pendingMeta.value?.startAt) flow.onPendingUploadSucceeded();
      }),
      on('tray://pause-recording', () => void handlePause()),
      on('tray://resume-recording', () => void handleResume()),
      on('tray://stop-recording', () => void flow.handleStop()),
      on<{ connected?: unknown }>(recordingCaptureSoundServerEvent, (state) => {
        if (typeof state?.connected === 'boolean') soundServerAway.value = !state.connected;
      }),
    ]);
    backend.value = await chosen;
    await listening;
    await adoptLostRecording(lost);
    await start.beginRecording();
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
    startFailure,
    soundServerAway,
    diskFullText: diskRoom.text,
    pillHidden,
    expanded,
    meetingId,
    localRecordingId,
    backend,
    mount,
    unmount,
    handlePause,
    handleResume,
    expand: controls.expand,
    collapse: controls.collapse,
    openMeetingsWindow: controls.openMeetingsWindow,
    startDrag: drag.startDrag,
  };
}
