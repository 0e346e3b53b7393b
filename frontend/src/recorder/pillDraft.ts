// What the pill keeps beside the draft of its capture (recordingDraft): the record of what the
// finalize of this capture would be given, and a draft per capture, which a stop ends (the
// finalize takes the whole audio).
import { watch, type Ref } from 'vue';
import type { DraftRecord } from '@/lib/backendBridge';
import { defaultRecordingTitle } from '@/lib/meetingDates';
import type { RecordingBackend } from '@/lib/useBackend';
import type { PillContext } from '@/recorder/pillContext';
import type { RecordingDraft } from '@/recorder/recordingDraft';
import type { AudioRecorder } from '@/recorder/useAudioRecorder';
import type { WaveformQuery } from '@/recorder/waveformQuery';

export interface DraftParts {
  recorder: AudioRecorder;
  backend: Ref<RecordingBackend | null>;
  meetingId: Ref<number | null>;
  pendingMeta: PillContext['pendingMeta'];
  query: WaveformQuery;
}

/** The record of the capture under way; none before it started or before a backend was chosen. */
export function draftRecordOf({ recorder, backend, meetingId, pendingMeta, query }: DraftParts): () => DraftRecord | null {
  return () => {
    const startedAt = recorder.startedAt.value;
    const partStartedAt = recorder.partStartedAt.value;
    const chosen = backend.value;
    if (!startedAt || !partStartedAt || !chosen) return null;
    const earlier = pendingMeta.value;
    const record: DraftRecord = {
      startedAt: partStartedAt,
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
  };
}

/** Each capture hands over its own draft; a stop ends it. */
export function draftPerCapture(recorder: AudioRecorder, draft: RecordingDraft): void {
  watch(
    recorder.isRecording,
    (recording) => {
      if (recording) draft.begin();
      else void draft.end();
    },
    { flush: 'sync' },
  );
}
