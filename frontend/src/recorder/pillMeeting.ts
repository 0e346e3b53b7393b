// The cloud meeting a recording belongs to: its title for the silence prompt, and for an automatic
// recording the calendar's current meeting, looked up once at the start.
import type { Ref } from 'vue';
import { meetingIdCandidate, type createApiClient } from '@/lib/autoJoin';
import { pickDefaultMeeting } from '@/lib/pickDefaultMeeting';
import type { RecordingBackend } from '@/lib/useBackend';

/** The automatic calendar match looks this far around now. */
const calendarMatchWindowMs = 7200 * 1000;

export function pillMeeting(api: ReturnType<typeof createApiClient>, backend: Ref<RecordingBackend | null>, meetingId: Ref<number | null>) {
  /** null without a cloud meeting, or when its title cannot be read. */
  async function titleForPrompt(): Promise<string | null> {
    if (backend.value?.id !== 'morva' || meetingId.value === null) return null;
    try {
      const data = (await api.getMeeting(meetingId.value)) as { meeting?: { title?: unknown } } | null;
      const title = data?.meeting?.title;
      return typeof title === 'string' && title !== '' ? title : null;
    } catch {
      return null;
    }
  }

  /** For an automatic recording: joins the meeting the calendar has now, if there is one. */
  async function attachCurrent(): Promise<void> {
    if (backend.value?.id !== 'morva') return;
    try {
      const now = Date.now();
      const meetings = await api.listScheduledMeetings(
        new Date(now - calendarMatchWindowMs).toISOString(),
        new Date(now + calendarMatchWindowMs).toISOString(),
      );
      const pick = pickDefaultMeeting(meetings, now);
      const id = pick.kind === 'current' ? meetingIdCandidate(pick.featured?.id) : null;
      if (id !== null) meetingId.value = id;
    } catch (failure) {
      console.error('Auto-trigger calendar match failed; recording unattached', failure);
    }
  }

  return { titleForPrompt, attachCurrent };
}
