// The recorder's capture engine. The back end captures each source of the recording once, from
// the click that opened the recorder to the stop, and streams it to this page sample for sample
// ("recording-capture://audio"); the engine cuts the streams into blocks (captureFeed), mixes them
// into one MP3 stream (microphone left, system audio right), reads the levels, watches for sound
// and keeps the recording clock, which counts the time the streams hold.
import { ref, shallowRef, type Ref } from 'vue';
import { errorText, isInHost, listen, type UnlistenFn } from '@/host';
import {
  recorder as recorderCommands,
  recordingCaptureAudioEvent,
  type RecordingCaptureAnswer,
  type RecordingCaptureChunk,
  type RecordingCaptureTotals,
} from '@/lib/backendBridge';
import { getPlatformCapabilities } from '@/lib/usePlatformCapabilities';
import type { RecordingMode } from '@/lib/useMeetingEndReminder';
import { audioEnvironment, type AudioEnvironment } from '@/recorder/audioEnvironment';
import { channelsFor, type CaptureSources } from '@/recorder/blockMix';
import { createCaptureFeed, type CaptureFeed, type FedBlock, type StreamSource } from '@/recorder/captureFeed';
import { continuationFrame, framedEncoder, type FramedEncoder } from '@/recorder/mp3Frames';
import { decodeSystemAudioChunk, recorderSampleRate, systemAudioSampleRate } from '@/recorder/pcm';
import { formatTimer } from '@/recorder/pillFormat';
import { logSound } from '@/recorder/soundLog';
import { createLevelSpectrum } from '@/recorder/spectrum';

export { blockFrames } from '@/recorder/captureFeed';

const bitRateKbps = 128;

/** A block whose peak reaches this (of 32,767) counts as sound for the silence watch. */
export const soundThreshold = 300;

/** How long a stop waits for the samples of the capture still on their way. */
export const stopWaitLimitMs = 3000;

export const systemAudioUnsupportedMessage = 'System audio recording is not supported by this vorn installation';
export const noSourceMessage = 'The recording has no sound source to capture';

/** What the pill's level meter reads: the spectrum of the last block, as an analyser's bytes. */
export interface LevelSource {
  getByteFrequencyData(into: Uint8Array): void;
}

export interface AudioRecorder {
  isRecording: Ref<boolean>;
  isPaused: Ref<boolean>;
  /** Why the last start failed once the capture was asked for; shown nowhere. */
  error: Ref<string | null>;
  /** Whole seconds of sound the streams brought (unpaused time); kept after a stop until the next start. */
  durationSeconds: Ref<number>;
  /** ISO time (UTC, milliseconds) the capture began; kept after a stop until the next start. */
  startedAt: Ref<string | null>;
  /**
   * When this page's part of the capture began, as ISO time: the capture's start, or for a page in
   * a lost page's place (its streams begin after the capture's start) the moment it attached. It
   * names the part's draft, which must not be the lost page's.
   */
  partStartedAt: Ref<string | null>;
  /** When a processed block last held sound (ms since 1970); the pill sets it too. */
  lastSoundAt: Ref<number>;
  /** The spectrum at the last block, 0..1 each; empty while idle. */
  frameLevels: Ref<number[]>;
  systemAudioSupported: Ref<boolean>;
  /** The capture had already ended when the page attached (a stop came before the page was up). */
  captureEnded: Ref<boolean>;
  /** No analyser node exists any more: the levels come from `getLevelSource`. */
  getAnalyser(): AnalyserNode | null;
  /** The spectrum of the capture while it runs, else none. */
  getLevelSource(): LevelSource | null;
  /**
   * Seconds of audio in the stream of the capture (the last one after a stop, until the next
   * start).
   */
  capturedSeconds(): number;
  startRecording(mode: RecordingMode): Promise<void>;
  pauseRecording(): void;
  resumeRecording(): void;
  /**
   * Ends the capture and waits (up to `stopWaitLimitMs`) until its last samples came; they are
   * encoded as they come. `stopRecording` does it too; the pill calls it first for a capture that
   * ended before the page was up, so that its clock holds the whole of it.
   */
  endCapture(): Promise<void>;
  /** The MP3 of the capture (empty when none ran); the engine is idle afterwards. */
  stopRecording(): Promise<Blob>;
  /**
   * Ends the back end's capture without taking it: the window cannot record (no source chosen),
   * and the capture that its opening started must not run on. A failed start does it itself.
   */
  abandonCapture(): Promise<void>;
}

const sourceNames: Record<StreamSource, string> = { microphone: 'microphone', system: 'system audio' };

function isChunk(payload: unknown): payload is RecordingCaptureChunk {
  const chunk = payload as RecordingCaptureChunk | null;
  return (
    typeof chunk === 'object' &&
    chunk !== null &&
    (chunk.source === 'microphone' || chunk.source === 'system') &&
    Number.isSafeInteger(chunk.at) &&
    chunk.at >= 0 &&
    typeof chunk.pcm === 'string'
  );
}

function checkedAnswer(answer: RecordingCaptureAnswer | null | undefined): RecordingCaptureAnswer {
  if (!answer || typeof answer.startedAtMs !== 'number' || !Number.isFinite(answer.startedAtMs))
    throw new Error('The recording capture gave no start time');
  const from = Number.isSafeInteger(answer.from) && answer.from > 0 ? answer.from : 0;
  return { ...answer, from, microphone: answer.microphone === true, system: answer.system === true };
}

/**
 * `onEncoded` hears every piece of MP3 as a block produces it, in order, with the timeline frame a
 * page that takes over from this one goes on from (the last bytes of the flush at a stop are only
 * in the blob): the pill hands them to the back end while it records.
 */
export function useAudioRecorder(
  overrides: Partial<AudioEnvironment> = {},
  onEncoded?: (bytes: Uint8Array, capturedFrames: number) => void,
): AudioRecorder {
  const env = audioEnvironment(overrides);

  const isRecording = ref(false);
  const isPaused = ref(false);
  const error = ref<string | null>(null);
  const durationSeconds = ref(0);
  const startedAt = ref<string | null>(null);
  const partStartedAt = ref<string | null>(null);
  const lastSoundAt = ref(Date.now());
  const frameLevels = shallowRef<number[]>([]);
  const systemAudioSupported = ref(false);
  const captureEnded = ref(false);

  const spectrum = createLevelSpectrum();
  let encoder: FramedEncoder | null = null;
  let encodedChunks: Uint8Array[] = [];
  let feed: CaptureFeed | null = null;
  let sources: CaptureSources = { mic: false, system: false };
  // The timeline frame the page's streams began at, and the frames encoded since.
  let fromFrame = 0;
  let capturedFrames = 0;
  let unlistenAudio: UnlistenFn | null = null;
  // The start under way, which a stop waits for; the end of the current capture, once asked for.
  let starting: Promise<void> | null = null;
  let ending: Promise<void> | null = null;
  // Bumped by every teardown: chunks of an earlier capture still arriving are not this one's.
  let generation = 0;
  // Called whenever a chunk came: a stop waiting for the last samples looks again.
  let arrived: (() => void) | null = null;
  let unreadableLogged = false;

  // Where the stream stands, as the recording's own clock reads it.
  const streamTime = (frame: number) => formatTimer(Math.floor(Math.max(0, frame - fromFrame) / recorderSampleRate));

  function onBlock(block: FedBlock): void {
    capturedFrames += block.frames;
    if (block.bytes.length > 0) {
      encodedChunks.push(block.bytes);
      // Not the frame fed up to: the encoder still holds some of that (see mp3Frames).
      const frames = encoder?.wholeFrames() ?? null;
      onEncoded?.(block.bytes, frames === null ? block.endFrame : continuationFrame(fromFrame, frames));
    }
    if (block.peak >= soundThreshold) lastSoundAt.value = Date.now();
    spectrum.feed(block.levelSamples);
    frameLevels.value = Array.from(spectrum.bytes, (value) => value / 255);
  }

  function onSilence(source: StreamSource, atFrame: number, frames: number): void {
    const seconds = (frames / recorderSampleRate).toFixed(2);
    logSound('error', `Recorder: ${sourceNames[source]} missing for ${seconds} s at ${streamTime(atFrame)}; silent there`);
  }

  function updateDuration(): void {
    if (feed) durationSeconds.value = Math.max(0, Math.floor((feed.receivedFrames() - fromFrame) / recorderSampleRate));
  }

  function take(chunk: RecordingCaptureChunk): void {
    let samples: Int16Array;
    try {
      samples = decodeSystemAudioChunk(chunk.pcm);
    } catch (failure) {
      if (!unreadableLogged) console.error('Dropped an unreadable chunk of the recording capture', failure);
      unreadableLogged = true;
      return;
    }
    feed!.push(chunk.source, chunk.at, samples);
    updateDuration();
    arrived?.();
  }

  async function attach(mode: RecordingMode, token: number): Promise<void> {
    // Chunks may come before the answer: they wait until the stream's start is known.
    const early: RecordingCaptureChunk[] = [];
    unlistenAudio = await listen<unknown>(recordingCaptureAudioEvent, ({ payload }) => {
      if (token !== generation) return;
      if (!isChunk(payload)) {
        if (!unreadableLogged) console.error('Dropped an unreadable chunk of the recording capture', payload);
        unreadableLogged = true;
        return;
      }
      if (feed) take(payload);
      else early.push(payload);
    });
    const answer = checkedAnswer(await recorderCommands.startRecordingCapture(mode));
    sources = { mic: answer.microphone, system: answer.system };
    if (!sources.mic && !sources.system) throw new Error(noSourceMessage);
    // A stream that goes on a lost page's leaves out its encoder's start-up frame.
    encoder = framedEncoder(env.createEncoder(channelsFor(sources), recorderSampleRate, bitRateKbps), answer.from > 0);
    fromFrame = answer.from;
    feed = createCaptureFeed({ sources, from: answer.from, encoder, onBlock, onSilence });
    startedAt.value = new Date(answer.startedAtMs).toISOString();
    // Later than the lost page's part in any case, so the parts keep their order.
    partStartedAt.value = answer.from > 0 ? new Date(Math.max(Date.now(), answer.startedAtMs + 1)).toISOString() : startedAt.value;
    lastSoundAt.value = Date.now();
    captureEnded.value = answer.ended === true;
    isPaused.value = answer.paused === true && !captureEnded.value;
    // A capture that ended before the page was up is only saved: it never shows as recording.
    // Recording before the early chunks are taken: their audio belongs to the draft too.
    isRecording.value = !captureEnded.value;
    for (const chunk of early) take(chunk);
  }

  async function start(mode: RecordingMode): Promise<void> {
    error.value = null;
    durationSeconds.value = 0;
    startedAt.value = null;
    partStartedAt.value = null;
    captureEnded.value = false;
    encodedChunks = [];
    capturedFrames = 0;
    fromFrame = 0;
    ending = null;
    spectrum.reset();
    const systemWanted = mode === 'mic_and_system' || mode === 'system';

    const capabilities = await getPlatformCapabilities();
    systemAudioSupported.value = isInHost() && capabilities.systemAudio.supported === true;
    if (systemWanted && !systemAudioSupported.value) {
      await abandonCapture();
      throw new Error(systemAudioUnsupportedMessage);
    }

    try {
      await attach(mode, ++generation);
    } catch (failure) {
      error.value = errorText(failure);
      await teardown();
      await abandonCapture();
      throw failure;
    }
  }

  async function abandonCapture(): Promise<void> {
    if (!isInHost()) return;
    try {
      await recorderCommands.stopRecordingCapture();
    } catch {
      // No capture runs, or the back end could not end it; it logs that itself.
    }
  }

  // A stop while the start is under way waits for it, then ends the capture it attached to.
  function startRecording(mode: RecordingMode): Promise<void> {
    const run = start(mode);
    const settled = run.catch(() => {});
    starting = settled;
    void settled.then(() => {
      if (starting === settled) starting = null;
    });
    return run;
  }

  function pauseRecording(): void {
    if (!isRecording.value || isPaused.value) return;
    isPaused.value = true;
  }

  function resumeRecording(): void {
    if (!isRecording.value || !isPaused.value) return;
    lastSoundAt.value = Date.now();
    isPaused.value = false;
  }

  function hasAll(totals: RecordingCaptureTotals): boolean {
    if (!feed) return true;
    if (sources.mic && feed.expected('microphone') < totals.microphone) return false;
    if (sources.system && feed.expected('system') < totals.system) return false;
    return true;
  }

  // Resolves once the streams hold their totals, or after the limit (then what came is all there is).
  function samplesIn(totals: RecordingCaptureTotals): Promise<void> {
    if (hasAll(totals)) return Promise.resolve();
    return new Promise((resolve) => {
      const limit = setTimeout(() => {
        arrived = null;
        const mic = sources.mic ? Math.max(0, totals.microphone - feed!.expected('microphone')) / recorderSampleRate : 0;
        const system = sources.system ? Math.max(0, totals.system - feed!.expected('system')) / systemAudioSampleRate : 0;
        const missing = Math.max(mic, system).toFixed(2);
        logSound('error', `Recorder: the capture's last ${missing} s did not arrive within ${stopWaitLimitMs / 1000} s of the stop`);
        resolve();
      }, stopWaitLimitMs);
      arrived = () => {
        if (!hasAll(totals)) return;
        clearTimeout(limit);
        arrived = null;
        resolve();
      };
    });
  }

  async function endOnce(): Promise<void> {
    let totals: RecordingCaptureTotals | null = null;
    try {
      totals = await recorderCommands.stopRecordingCapture();
    } catch (failure) {
      logSound('error', `Recorder: could not end the recording capture: ${errorText(failure)}`);
    }
    if (totals && typeof totals.microphone === 'number' && typeof totals.system === 'number') await samplesIn(totals);
  }

  async function endCapture(): Promise<void> {
    if (starting) await starting;
    if (!feed) return;
    // From the stop on the capture is over; what still comes is its last samples.
    isRecording.value = false;
    ending ??= endOnce();
    await ending;
  }

  async function stopRecording(): Promise<Blob> {
    await endCapture();
    if (!encoder || !feed) {
      await teardown();
      return new Blob([], { type: 'audio/mpeg' });
    }
    const made = encoder;
    feed.finish();
    updateDuration();
    const last = made.flush();
    if (last.length > 0) encodedChunks.push(last);
    const blob = new Blob(encodedChunks as BlobPart[], { type: 'audio/mpeg' });
    await teardown();
    return blob;
  }

  async function teardown(): Promise<void> {
    generation++;
    arrived = null;
    feed = null;
    encoder = null;
    encodedChunks = [];
    isRecording.value = false;
    isPaused.value = false;
    frameLevels.value = [];
    spectrum.reset();
    const unlisten = unlistenAudio;
    unlistenAudio = null;
    if (unlisten) await unlisten();
  }

  const levelSource: LevelSource = { getByteFrequencyData: (into) => spectrum.getByteFrequencyData(into) };

  return {
    isRecording,
    isPaused,
    error,
    durationSeconds,
    startedAt,
    partStartedAt,
    lastSoundAt,
    frameLevels,
    systemAudioSupported,
    captureEnded,
    getAnalyser: () => null,
    getLevelSource: () => (isRecording.value ? levelSource : null),
    capturedSeconds: () => capturedFrames / recorderSampleRate,
    startRecording,
    pauseRecording,
    resumeRecording,
    endCapture,
    stopRecording,
    abandonCapture,
  };
}
