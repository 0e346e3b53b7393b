// What the library's record buttons start: the cloud's meeting picker, or the recorder window for
// a meeting, a local recording to continue or a new one. A start that fails leaves no recorder
// shown as starting.
import { shouldConfirmAssistantJoin } from '@/lib/autoJoin';
import { windows, type RecordingWindowArgs } from '@/lib/backendBridge';
import { decideRecordStart, numericId } from '@/lib/libraryRecording';
import type { LibrarySelection } from '@/lib/librarySelection';
import type { RecorderState } from '@/lib/libraryRecorder';
import { resolveBackend, type MeetingListItem } from '@/lib/useBackend';

export function useRecordStarts(selection: LibrarySelection, recorder: RecorderState, requestConfirm: () => Promise<boolean>) {
  async function startWindow(args: RecordingWindowArgs) {
    recorder.markStarting();
    await windows.startRecording(args);
  }

  async function recordAction(): Promise<void> {
    try {
      const resolved = await resolveBackend();
      const selected = selection.selectedMeeting.value;
      const decision = decideRecordStart({
        usesPicker: resolved.usesMeetingPicker,
        detailOpen: selected !== null,
        shownMeeting: selected ? { numericId: numericId(selected.id) } : null,
      });
      if (decision.kind === 'morva-picker') {
        const args = decision.defaultMeetingId !== null ? { defaultMeetingId: decision.defaultMeetingId } : {};
        await windows.openMeetingPicker(args);
      } else if (decision.kind === 'local-new') await startWindow({ forceNew: true });
      else await startWindow({});
    } catch (error) {
      recorder.resetRecording();
      console.error('Failed to start recording', error);
    }
  }

  async function startListedMeeting(item: MeetingListItem): Promise<void> {
    try {
      const resolved = await resolveBackend();
      const scheduled = item.kind === 'cloud' ? item.autoJoinScheduled : undefined;
      if (shouldConfirmAssistantJoin(resolved.id, scheduled) && !(await requestConfirm())) return;
      const id = numericId(item.id);
      if (resolved.id === 'morva' && id !== null) await startWindow({ meetingId: id });
      else if (resolved.usesMeetingPicker) await windows.openMeetingPicker({});
      else await startWindow({});
    } catch (error) {
      recorder.resetRecording();
      console.error('Failed to start recording', error);
    }
  }

  return { recordAction, startListedMeeting };
}
