// The end of a recording in the pill: stop the capture, hand the MP3 to the backend, show the
// outcome, and after a failure keep the audio so the user can retry, continue or discard.
import { pending, recorder as recorderCommands } from '@/lib/backendBridge';
import type { FinishedRecordingMeta, RecordingBackend } from '@/lib/useBackend';
import type { PillContext } from '@/recorder/pillContext';
import { logSound } from '@/recorder/soundLog';

/** How long the cloud upload may take before the pill offers retry, continue and discard. */
export const finalizeTimeLimitMs = 120_000;

/** How long the success mark shows before the window closes. */
export const successCloseDelayMs = 1_500;

/** What the failed mark says when the failure carries no text of its own. */
export const keptForRetryText = 'The recording could not be saved; its audio is kept here until you retry, continue or discard it.';

/** The text of a failure as the back end or the time limit gave it; none when it has none. */
export function failureMessage(failure: unknown): string | null {
  const text = failure instanceof Error ? failure.message : typeof failure === 'string' ? failure : '';
  return text.trim() === '' ? null : text;
}

/**
 * What the failed mark says: the failure's own text (the back end's names the cause and, when
 * the audio is kept as a draft, says so), else the pill's fixed text.
 */
export function failedMarkText(failure: string | null): string {
  return failure ?? keptForRetryText;
}

/** An automatic recording shorter than this (unpaused seconds of the current capture) is dropped. */
export const shortAutoRecordingSeconds = 15;

/**
 * The local back end answers only after transcribing the whole recording, which for a long one
 * takes well past any fixed limit; it always answers (or fails) by itself, so it gets none. Giving
 * it one would show a failure while the back end still works, and "Continue" would then send the
 * same audio a second time.
 */
function timeLimitFor(backend: RecordingBackend): number | null {
  return backend.id === 'local' ? null : finalizeTimeLimitMs;
}

/** One block of the capture, in seconds: how far the audio may fall short of the clock by its blocks. */
const blockSeconds = 4096 / 44100;

/**
 * The seconds a finished capture is recorded with: the clock's, unless its audio is shorter by
 * more than a block (sound the encoder never got), when the record holds the audio it has
 * instead. The clock counts the samples that came and the engine encodes all of them, so this
 * only guards the record against a fault there. The pill's clock is not changed.
 */
export function keptDuration(clockSeconds: number, capturedSeconds: number): number {
  if (capturedSeconds + blockSeconds >= clockSeconds) return clockSeconds;
  return Math.min(clockSeconds, Math.round(capturedSeconds));
}

export interface FinalizeFlow {
  handleStop(): Promise<void>;
  runFinalize(): Promise<void>;
  continueRecording(): Promise<void>;
  discardRecording(): Promise<void>;
  onPendingUploadSucceeded(): void;
  closePill(): Promise<void>;
  /** Cancels the success close timer (unmount). */
  cancelCloseTimer(): void;
}

export function createFinalizeFlow(ctx: PillContext): FinalizeFlow {
  let finalizeInFlight: Promise<unknown> | null = null;
  let closeTimer: ReturnType<typeof setTimeout> | null = null;

  function cancelCloseTimer(): void {
    if (closeTimer !== null) clearTimeout(closeTimer);
    closeTimer = null;
  }

  async function closePill(): Promise<void> {
    ctx.broadcastState('closed');
    try {
      await ctx.window.close();
    } catch {
      // The window may be gone already.
    }
  }

  async function trayIdle(): Promise<void> {
    await ctx.setTrayRecording(false, false);
  }

  async function discardShortRecording(): Promise<void> {
    ctx.stopRequested.value = true;
    cancelCloseTimer();
    ctx.stopSilenceWatch();
    ctx.withdrawSilencePrompt();
    ctx.withdrawMeetingEndPrompt();
    ctx.meter.stop();
    // A stop that came before the capture was attached ends it once it is.
    await ctx.startSettled();
    const capturedFrom = ctx.recorder.partStartedAt.value;
    try {
      await ctx.recorder.stopRecording();
    } catch {
      // Nothing is kept of a short automatic recording anyway.
    }
    // Nor its draft, which the window's end would otherwise keep as an interrupted recording.
    if (capturedFrom)
      await recorderCommands.discardDraft(capturedFrom).catch((failure) => console.error('Failed to discard the recording draft', failure));
    await trayIdle();
    await closePill();
  }

  async function handleStop(): Promise<void> {
    if (ctx.stopRequested.value) return;
    if (ctx.auto && ctx.recorder.durationSeconds.value < shortAutoRecordingSeconds) {
      await discardShortRecording();
      return;
    }
    ctx.stopRequested.value = true;
    ctx.stopSilenceWatch();
    ctx.withdrawSilencePrompt();
    ctx.withdrawMeetingEndPrompt();
    ctx.expanded.value = false;
    ctx.isFinalizing.value = true;
    ctx.meter.stop();

    const endAt = new Date().toISOString();
    // A stop that came before the capture was attached ends it once it is: what was heard is saved.
    await ctx.startSettled();
    const startedAt = ctx.recorder.startedAt.value;
    const captured = await ctx.recorder.stopRecording();
    // The clock counts the sound the streams brought, the last of which came after the stop.
    const clockSeconds = ctx.recorder.durationSeconds.value;
    const capturedSeconds = ctx.recorder.capturedSeconds();
    const duration = keptDuration(clockSeconds, capturedSeconds);
    if (duration < clockSeconds && captured.size > 0)
      logSound(
        'error',
        `Recording holds ${capturedSeconds.toFixed(1)} s of audio of the ${clockSeconds} s it ran: ${(clockSeconds - capturedSeconds).toFixed(1)} s could not be captured; recorded as ${duration} s`,
      );
    await trayIdle();

    const earlierAudio = ctx.pendingAudio.value;
    const earlierMeta = ctx.pendingMeta.value;
    const audio = earlierAudio ? new Blob([earlierAudio, captured], { type: 'audio/mpeg' }) : captured;
    const backend = ctx.backend.value;
    if (audio.size > 0 && backend) {
      const meta: FinishedRecordingMeta = {
        endAt,
        durationSeconds: (earlierMeta?.durationSeconds ?? 0) + duration,
        forceNew: earlierMeta ? Boolean(earlierMeta.forceNew) : ctx.forceNew,
      };
      const startAt = earlierMeta?.startAt ?? startedAt ?? undefined;
      if (startAt !== undefined) meta.startAt = startAt;
      const meetingId = earlierMeta ? earlierMeta.meetingId : (ctx.meetingId.value ?? undefined);
      if (meetingId !== undefined) meta.meetingId = meetingId;
      const appendId = earlierMeta ? earlierMeta.localAppendId : (ctx.localAppendId ?? undefined);
      if (appendId !== undefined) meta.localAppendId = appendId;
      ctx.pendingAudio.value = audio;
      ctx.pendingMeta.value = meta;
      await runFinalize();
      return;
    }
    if (audio.size > 0) console.error('handleStop: backend not initialized; discarding recording');
    await closePill();
  }

  async function runFinalize(): Promise<void> {
    const audio = ctx.pendingAudio.value;
    const meta = ctx.pendingMeta.value;
    const backend = ctx.backend.value;
    if (!audio || !meta || !backend || finalizeInFlight) return;
    ctx.isFinalizing.value = true;
    ctx.finalizeOutcome.value = null;
    ctx.finalizeFailure.value = null;

    const attempt = backend.finalizeRecording(audio, meta);
    finalizeInFlight = attempt;
    const settle = () => {
      if (finalizeInFlight === attempt) finalizeInFlight = null;
    };
    attempt.then(settle, settle);

    let timer: ReturnType<typeof setTimeout> | null = null;
    const limit = timeLimitFor(backend);
    const timeout =
      limit === null
        ? null
        : new Promise<never>((_, reject) => {
            timer = setTimeout(() => reject(new Error('Operation timed out')), limit);
          });
    try {
      const result = await (timeout ? Promise.race([attempt, timeout]) : attempt);
      if (result.backend === 'morva' && Number.isSafeInteger(result.meetingId)) {
        ctx.meetingId.value = result.meetingId as number;
      }
      ctx.finalizeOutcome.value = 'success';
      ctx.pendingAudio.value = null;
      ctx.pendingMeta.value = null;
      cancelCloseTimer();
      closeTimer = setTimeout(() => {
        closeTimer = null;
        void closePill();
      }, successCloseDelayMs);
    } catch (failure) {
      console.error('Finalize failed:', failure);
      ctx.finalizeFailure.value = failureMessage(failure);
      ctx.finalizeOutcome.value = 'failed';
    } finally {
      if (timer !== null) clearTimeout(timer);
      ctx.isFinalizing.value = false;
    }
  }

  async function continueRecording(): Promise<void> {
    if (!ctx.pendingAudio.value) return;
    cancelCloseTimer();
    finalizeInFlight = null;
    ctx.finalizeOutcome.value = null;
    ctx.finalizeFailure.value = null;
    ctx.stopRequested.value = false;
    await ctx.beginRecording();
    ctx.broadcastState();
  }

  async function discardRecording(): Promise<void> {
    const meta = ctx.pendingMeta.value;
    ctx.pendingAudio.value = null;
    ctx.pendingMeta.value = null;
    if (meta) {
      try {
        await pending.discardAudio(meta.startAt ?? meta.endAt);
      } catch (failure) {
        console.error('Failed to discard buffered audio', failure);
      }
    }
    await closePill();
  }

  function onPendingUploadSucceeded(): void {
    if (ctx.finalizeOutcome.value !== 'failed') return;
    finalizeInFlight = null;
    ctx.pendingAudio.value = null;
    ctx.pendingMeta.value = null;
    void closePill();
  }

  return { handleStop, runFinalize, continueRecording, discardRecording, onPendingUploadSucceeded, closePill, cancelCloseTimer };
}
