// The meeting picker's state: today's meetings of the service, the proposal, the default meeting
// given by the library, and starting a recording for a listed or a new meeting.
import { computed, ref } from 'vue';
import { createApiClient, parseAutoJoinFlag, shouldConfirmAssistantJoin, type ServiceMeeting } from '@/lib/autoJoin';
import { windows } from '@/lib/backendBridge';
import { pickDefaultMeeting } from '@/lib/pickDefaultMeeting';
import { localDayBounds, parseDefaultMeetingId } from './defaultMeetingId';

export type PickerPhase = 'loading' | 'list' | 'empty' | 'error';

export interface PickerMeeting {
  id: number;
  title: string;
  start_at: string;
}

export interface PickerOptions {
  /** Asks whether to record a meeting that the assistant is booked to join. */
  requestConfirm: () => Promise<boolean>;
  now?: Date;
  hash?: string;
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function toPickerMeeting(meeting: ServiceMeeting): PickerMeeting {
  return {
    id: Number(meeting.id),
    title: typeof meeting.title === 'string' ? meeting.title : '',
    start_at: typeof meeting.start_at === 'string' ? meeting.start_at : '',
  };
}

export function useMeetingPicker(options: PickerOptions) {
  const client = createApiClient();
  const now = options.now ?? new Date();
  const phase = ref<PickerPhase>('loading');
  const meetings = ref<ServiceMeeting[]>([]);
  const starting = ref(false);
  const showAll = ref(false);
  const newMeetingOpen = ref(false);
  const newTitle = ref('');
  const createError = ref<string | null>(null);
  const defaultMeeting = ref<PickerMeeting | null>(null);

  const proposal = computed(() => pickDefaultMeeting(meetings.value, now));
  const rows = computed(() => meetings.value.map(toPickerMeeting));
  const proposedRow = computed(() => (proposal.value.featured ? toPickerMeeting(proposal.value.featured) : null));

  async function meetingFromNotes(id: number): Promise<PickerMeeting | null> {
    try {
      const notes = await client.getMeetingNotes(id);
      const record = isRecord(notes) ? notes : {};
      return {
        id,
        title: typeof record.title === 'string' ? record.title : '',
        start_at: typeof record.start_at === 'string' ? record.start_at : '',
      };
    } catch (error) {
      console.error('Failed to resolve default meeting for picker', error);
      return null;
    }
  }

  /** Answers whether the title field should take the focus. */
  async function load(): Promise<boolean> {
    const defaultId = parseDefaultMeetingId(options.hash ?? window.location.hash);
    const day = localDayBounds(now);
    try {
      meetings.value = await client.listScheduledMeetings(day.start, day.end);
    } catch (error) {
      console.error('Failed to load scheduled meetings:', error);
      defaultMeeting.value = defaultId === null ? null : await meetingFromNotes(defaultId);
      phase.value = defaultMeeting.value ? 'list' : 'error';
      return false;
    }
    if (defaultId !== null) {
      const listed = meetings.value.find((m) => Number(m.id) === defaultId);
      defaultMeeting.value = listed ? toPickerMeeting(listed) : await meetingFromNotes(defaultId);
      phase.value = 'list';
      return false;
    }
    if (meetings.value.length === 0) {
      phase.value = 'empty';
      newMeetingOpen.value = true;
      return true;
    }
    phase.value = 'list';
    return false;
  }

  async function startMeeting(id: number) {
    if (starting.value) return;
    const listed = meetings.value.find((m) => Number(m.id) === id);
    if (listed && shouldConfirmAssistantJoin('morva', parseAutoJoinFlag(listed.auto_join_scheduled))) {
      if (!(await options.requestConfirm())) return;
    }
    starting.value = true;
    try {
      await windows.startRecording({ meetingId: id });
    } catch (error) {
      console.error('Failed to start recording window:', error);
      starting.value = false;
    }
  }

  async function startNewMeeting() {
    if (starting.value) return;
    starting.value = true;
    createError.value = null;
    try {
      const created = await client.createAudioMeeting(newTitle.value);
      const meetingId = created.meetingId;
      await windows.startRecording({ meetingId });
    } catch (error) {
      console.error('Failed to start a new meeting:', error);
      // The service client fails with its own message texts (a refused status, no meeting id)
      // as Error objects; a transport failure of the request and a refusal of the recorder
      // arrive as plain text, which is no message for the user.
      createError.value = error instanceof Error && error.message !== '' ? error.message : 'Could not start the meeting.';
    } finally {
      starting.value = false;
    }
  }

  function openNewMeeting() {
    createError.value = null;
    newMeetingOpen.value = true;
  }

  function closeNewMeeting() {
    if (phase.value === 'empty') return;
    newMeetingOpen.value = false;
    newTitle.value = '';
    createError.value = null;
  }

  return {
    phase,
    rows,
    starting,
    showAll,
    newMeetingOpen,
    newTitle,
    createError,
    defaultMeeting,
    proposal,
    proposedRow,
    load,
    startMeeting,
    startNewMeeting,
    openNewMeeting,
    closeNewMeeting,
  };
}
