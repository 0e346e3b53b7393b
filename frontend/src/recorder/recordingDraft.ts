// The audio of the capture under way, handed to the back end while it is recorded: every
// encoded piece is queued, and every two seconds what is queued goes to `append_recording_draft`,
// which appends it to the recording's draft on disk. A kill, a crash or a lost page then costs at
// most the last two seconds. One hand-over runs at a time; a failed one keeps its bytes queued
// for the next (the back end lines pieces up by their offset, so a repeat adds nothing twice).
// Each hand-over names the timeline frame a page that takes over from a lost one goes on from
// (mp3Frames): the back end keeps the capture's samples from there for it.
import { recorder as recorderCommands, type DraftRecord } from '@/lib/backendBridge';

export const draftIntervalMs = 2000;

export interface RecordingDraft {
  /** Starts handing over the pieces of a new capture (offsets from 0 again). */
  begin(): void;
  /** One encoded piece of the capture, in order, and the frame a page in this one's place goes on from. */
  add(bytes: Uint8Array, capturedFrames?: number): void;
  /** Hands over what is queued now (not waiting for the timer); resolves when it is done. */
  flush(): Promise<void>;
  /** Stops handing over and forgets what is queued; resolves after a hand-over under way. */
  end(): Promise<void>;
  /**
   * The page is going away (no later turn runs): hands over at once all that is not known to be
   * held, a hand-over under way included, and stops.
   */
  leave(): void;
}

export type DraftSend = (draft: DraftRecord, offset: number, audio: Uint8Array, capturedFrames?: number) => Promise<number>;

export function createRecordingDraft(
  describe: () => DraftRecord | null,
  send: DraftSend = recorderCommands.appendDraft,
  intervalMs = draftIntervalMs,
): RecordingDraft {
  let queue: Uint8Array[] = [];
  // The timeline frame of each queued piece (undefined where none was given).
  let frames: (number | undefined)[] = [];
  let handedOver = 0;
  let timer: ReturnType<typeof setInterval> | null = null;
  let inFlight: Promise<void> | null = null;
  let failureLogged = false;

  function joined(pieces: Uint8Array[]): Uint8Array {
    let length = 0;
    for (const piece of pieces) length += piece.length;
    const bytes = new Uint8Array(length);
    let at = 0;
    for (const piece of pieces) {
      bytes.set(piece, at);
      at += piece.length;
    }
    return bytes;
  }

  function handOver(): Promise<void> {
    if (inFlight) return inFlight;
    const draft = queue.length > 0 ? describe() : null;
    if (!draft) return Promise.resolve();
    const taken = queue.length;
    const piece = joined(queue.slice(0, taken));
    const offset = handedOver;
    inFlight = send(draft, offset, piece, frames[taken - 1])
      .then(() => {
        queue.splice(0, taken);
        frames.splice(0, taken);
        handedOver = offset + piece.length;
        failureLogged = false;
      })
      .catch((failure) => {
        if (!failureLogged) console.error('Failed to hand recorded audio to the back end; retrying', failure);
        failureLogged = true;
      })
      .finally(() => {
        inFlight = null;
      });
    return inFlight;
  }

  function stopTimer(): void {
    if (timer !== null) clearInterval(timer);
    timer = null;
  }

  return {
    begin() {
      stopTimer();
      queue = [];
      frames = [];
      handedOver = 0;
      timer = setInterval(() => void handOver(), intervalMs);
    },
    add(bytes, capturedFrames) {
      if (timer === null || bytes.length === 0) return;
      queue.push(bytes);
      frames.push(capturedFrames);
    },
    async flush() {
      if (inFlight) await inFlight;
      await handOver();
    },
    async end() {
      stopTimer();
      queue = [];
      frames = [];
      if (inFlight) await inFlight;
    },
    leave() {
      if (timer === null) return;
      stopTimer();
      const draft = queue.length > 0 ? describe() : null;
      // From the last offset the back end confirmed: whichever of this and a hand-over under way
      // comes second adds only what the first did not.
      if (draft) send(draft, handedOver, joined(queue), frames.at(-1)).catch(() => {});
      queue = [];
      frames = [];
    },
  };
}
