// What the pill keeps beside the draft of its capture (recordingDraft): the record of what the
// finalize of this capture would be given, and a draft per capture, which a stop ends (the
// finalize takes the whole audio).
import { computed, ref, watch, type ComputedRef, type Ref } from 'vue';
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

/** The payload of "recorder://disk-full": where the back end's drafts stand with the disk. */
export interface DiskRoom {
  full: boolean;
  /** Audio held in memory while the disk has no room: the room it needs. */
  heldBytes?: number;
  /** The memory bound was reached: what is recorded now is not kept. */
  limitReached?: boolean;
  /** The system's text of the write that found no room. */
  error?: string;
  /** The start of a recording whose save waited for room and is saved now. */
  saved?: string;
}

export const diskFullEvent = 'recorder://disk-full';

function megabytes(bytes: number): number {
  return Math.max(1, Math.ceil(bytes / (1024 * 1024)));
}

/** What the pill says while the disk is full; null while it has room. */
export function diskFullText(room: DiskRoom | null): string | null {
  if (!room?.full) return null;
  const held = megabytes(room.heldBytes ?? 0);
  if (room.limitReached)
    return `The disk is still full and ${held} MB of the recording are held in memory, the most it holds: what is recorded now is not kept. Free room on the disk.`;
  return `The disk is full: free at least ${held} MB. The recording goes on in memory and is written to the disk by itself as soon as there is room.`;
}

export interface DiskRoomState {
  room: Ref<DiskRoom | null>;
  text: ComputedRef<string | null>;
  /** Takes an event's payload; answers the start of a recording saved now, if any. */
  receive(payload: unknown): string | null;
}

export function diskRoomState(): DiskRoomState {
  const room = ref<DiskRoom | null>(null);
  return {
    room,
    text: computed(() => diskFullText(room.value)),
    receive(payload) {
      if (!payload || typeof payload !== 'object') return null;
      const next = payload as DiskRoom;
      if (typeof next.full !== 'boolean') return null;
      if (typeof next.saved === 'string') return next.saved;
      room.value = next;
      return null;
    },
  };
}
