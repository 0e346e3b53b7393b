// A reminder near the end of the cloud meeting a recording belongs to: two minutes after the
// meeting's end, or once the next meeting has begun, the pill asks for a meeting-end prompt, and
// once more five minutes later. No part of this program serves the prompt commands yet, so the
// requests fail and are only logged; the prompt's answers arrive as page events when one exists.
import { prompts, recorder } from '@/lib/backendBridge';
import { createInterval, type Interval } from '@/lib/interval';
import type { ApiClient, ServiceMeeting } from '@/lib/autoJoin';
import type { PillContext } from '@/recorder/pillContext';

export const firstReminderAfterEndMs = 120_000;
export const secondReminderAfterFirstMs = 300_000;
export const reminderShownMs = 30_000;
const tickMs = 1000;
const lookBackMs = 7200 * 1000;
const lookAheadMs = 24 * 3600 * 1000;

interface MeetingTimes {
  endAt: number | null;
  title: string | null;
  nextStartAt: number | null;
}

export interface MeetingEndWatch extends Interval {
  /** Looks the meeting up again (at mount and whenever the recording's meeting changes). */
  resolve(meetingId: number | null): Promise<void>;
  /** Withdraws a prompt that is out (pause, stop, unmount). */
  withdraw(): void;
  /** "meeting-end-prompt://keep": the prompt is gone, the recording goes on. */
  onKeep(): void;
  /** "meeting-end-prompt://stop". */
  onStop(): Promise<void>;
}

const timeOf = (value: unknown) => {
  const ms = typeof value === 'string' ? Date.parse(value) : NaN;
  return Number.isNaN(ms) ? null : ms;
};

export function createMeetingEndWatch(ctx: PillContext, api: ApiClient, handleStop: () => Promise<void>): MeetingEndWatch {
  let meeting: MeetingTimes | null = null;
  let lookup = 0;
  let asked = 0;
  let firstAskedAt: number | null = null;
  let promptShownAt: number | null = null;

  async function resolve(meetingId: number | null): Promise<void> {
    const request = ++lookup;
    meeting = null;
    if (meetingId === null || ctx.backend.value?.id !== 'morva') return;
    try {
      const now = Date.now();
      const list = await api.listScheduledMeetings(new Date(now - lookBackMs).toISOString(), new Date(now + lookAheadMs).toISOString());
      if (request !== lookup) return;
      const own = list.find((m) => String(m.id) === String(meetingId));
      if (!own) return;
      const start = timeOf(own.start_at);
      const later = list
        .filter((m: ServiceMeeting) => m !== own)
        .map((m) => timeOf(m.start_at))
        .filter((t): t is number => t !== null && start !== null && t > start);
      meeting = {
        endAt: timeOf(own.end_at),
        title: typeof own.title === 'string' && own.title !== '' ? own.title : null,
        nextStartAt: later.length > 0 ? Math.min(...later) : null,
      };
    } catch (failure) {
      console.error('Failed to resolve meeting end; meeting-end watch disabled', failure);
    }
  }

  function withdraw(): void {
    if (promptShownAt === null) return;
    promptShownAt = null;
    prompts.dismissMeetingEnd().catch((failure) => console.error('Failed to dismiss meeting-end prompt', failure));
  }

  function ask(now: number): void {
    if (!meeting) return;
    asked += 1;
    if (asked === 1) firstAskedAt = now;
    const nextStarted = meeting.nextStartAt !== null && meeting.nextStartAt <= now;
    const endRecent = meeting.endAt === null || now - meeting.endAt < firstReminderAfterEndMs;
    const args: { subtitle?: string; title?: string } = {};
    if (meeting.title) args.subtitle = meeting.title;
    if (nextStarted && endRecent) args.title = 'Next meeting started';
    prompts.showMeetingEnd(args).then(
      () => {
        if (promptShownAt === null) promptShownAt = Date.now();
      },
      (failure) => console.error('Failed to show meeting-end prompt', failure),
    );
  }

  function due(now: number): boolean {
    if (!meeting || asked >= 2) return false;
    if (asked === 1) return firstAskedAt !== null && now - firstAskedAt >= secondReminderAfterFirstMs;
    const ended = meeting.endAt !== null && now - meeting.endAt >= firstReminderAfterEndMs;
    const nextStarted = meeting.nextStartAt !== null && meeting.nextStartAt <= now;
    return ended || nextStarted;
  }

  function tick(): void {
    if (ctx.isFinalizing.value || ctx.finalizeOutcome.value !== null || !ctx.recorder.isRecording.value) return;
    const now = Date.now();
    if (promptShownAt !== null && now - promptShownAt >= reminderShownMs) withdraw();
    if (ctx.recorder.isPaused.value) return;
    if (promptShownAt === null && due(now)) ask(now);
  }

  return {
    ...createInterval(tick, tickMs),
    resolve,
    withdraw,
    onKeep() {
      promptShownAt = null;
    },
    async onStop() {
      promptShownAt = null;
      await handleStop();
      try {
        await recorder.requestMicMonitorRearm();
      } catch (failure) {
        console.error('Failed to re-arm mic monitor after meeting-end stop', failure);
      }
    },
  };
}
