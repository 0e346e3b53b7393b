// The computer's output sound: the back end streams it as "system-audio-data" events of PCM text
// while its capture runs, and the recorder takes it block by block from a queue.
import { listen, type UnlistenFn } from '@/host';
import { recorder } from '@/lib/backendBridge';
import { decodeSystemAudioChunk, SystemAudioQueue } from '@/recorder/pcm';

/**
 * `accepting`: whether chunks arriving now belong to the recording (not while paused); `arrived`
 * hears that a chunk was queued.
 */
export function systemAudioSource(accepting: () => boolean, arrived: () => void = () => {}) {
  const queue = new SystemAudioQueue();
  let captureActive = false;
  let unlistenChunks: UnlistenFn | null = null;

  function onChunk(payload: unknown): void {
    if (!accepting() || typeof payload !== 'string') return;
    try {
      queue.push(decodeSystemAudioChunk(payload));
    } catch (failure) {
      console.error('Dropped an unreadable system-audio chunk', failure);
      return;
    }
    arrived();
  }

  /** Listens first, then starts the capture, so no chunk is missed; a failed start stops listening. */
  async function acquire(): Promise<void> {
    const unlisten = await listen<string>('system-audio-data', (event) => onChunk(event.payload));
    unlistenChunks = unlisten;
    try {
      await recorder.startSystemAudioCapture();
    } catch (failure) {
      unlistenChunks = null;
      await unlisten();
      throw failure;
    }
    captureActive = true;
  }

  /** Stops the capture (if it runs) and the listener, and drops what is queued. */
  async function release(): Promise<void> {
    if (captureActive) {
      try {
        await recorder.stopSystemAudioCapture();
      } catch {
        // The capture's own failures were logged by the back end; nothing to do here.
      }
      captureActive = false;
    }
    const unlisten = unlistenChunks;
    unlistenChunks = null;
    if (unlisten) await unlisten();
    queue.clear();
  }

  return {
    queue,
    acquire,
    release,
    takeBlock: (frames: number) => queue.takeBlock(frames),
    clear: () => queue.clear(),
  };
}
