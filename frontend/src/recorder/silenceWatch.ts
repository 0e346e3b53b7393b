// Long silence in a recording: after ten minutes without sound the pill asks whether to go on;
// without an answer or sound within a minute it stops and saves the recording.
import { prompts } from '@/lib/backendBridge';
import { createInterval, type Interval } from '@/lib/interval';
import type { PillContext } from '@/recorder/pillContext';

export const silenceBeforePromptMs = 10 * 60 * 1000;
export const promptAnswerMs = 60 * 1000;
const tickMs = 1000;

export interface SilenceWatch extends Interval {
  /** "silence-prompt://keep": the user goes on; the ten minutes start again. */
  onSilenceKeep(): void;
  /** "silence-prompt://stop". */
  onSilenceStop(): void;
}

export function createSilenceWatch(
  ctx: PillContext,
  handleStop: () => Promise<void>,
  meetingTitleForPrompt: () => Promise<string | null>,
): SilenceWatch {
  const { recorder, silencePromptAt } = ctx;

  async function showPrompt(askedAt: number): Promise<void> {
    const subtitle = await meetingTitleForPrompt();
    // The prompt may have been withdrawn while the title was looked up.
    if (silencePromptAt.value !== askedAt) return;
    prompts.showSilence(subtitle).catch((failure) => console.error('Failed to show silence prompt', failure));
  }

  function tick(): void {
    if (ctx.isFinalizing.value || ctx.finalizeOutcome.value !== null || !recorder.isRecording.value) return;
    const now = Date.now();
    const askedAt = silencePromptAt.value;
    if (askedAt === null) {
      if (!recorder.isPaused.value && now - recorder.lastSoundAt.value >= silenceBeforePromptMs) {
        silencePromptAt.value = now;
        void showPrompt(now);
      }
      return;
    }
    if (recorder.isPaused.value || recorder.lastSoundAt.value > askedAt) {
      ctx.withdrawSilencePrompt();
      return;
    }
    if (now - askedAt >= promptAnswerMs) {
      ctx.withdrawSilencePrompt();
      void handleStop();
    }
  }

  return {
    ...createInterval(tick, tickMs),
    onSilenceKeep() {
      recorder.lastSoundAt.value = Date.now();
      silencePromptAt.value = null;
    },
    onSilenceStop() {
      silencePromptAt.value = null;
      void handleStop();
    },
  };
}
