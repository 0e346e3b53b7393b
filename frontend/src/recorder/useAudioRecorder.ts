// The recorder's capture engine: the microphone through the web view's media capture and the
// computer's output sound streamed by the back end, mixed into one MP3 stream (microphone left,
// system audio right), with sound detection, pause and the recording clock (recordingClock). The
// system audio comes from systemAudioSource; this module builds the graph and encodes its blocks.
import { ref, shallowRef, type Ref } from 'vue';
import { errorText, isInHost } from '@/host';
import { getPlatformCapabilities } from '@/lib/usePlatformCapabilities';
import type { RecordingMode } from '@/lib/useMeetingEndReminder';
import { audioEnvironment, type AudioEnvironment } from '@/recorder/audioEnvironment';
import type { BlockProcessor } from '@/recorder/blockProcessor';
import type { MixedBlock } from '@/recorder/blockMix';
import { createBlockMixer, type BlockMixer } from '@/recorder/blockMix';
import { joinLeadIn, takeMicrophoneLeadIn } from '@/recorder/microphoneLeadIn';
import type { Mp3Encoder } from '@/recorder/mp3Encoder';
import { recorderSampleRate } from '@/recorder/pcm';
import { formatTimer } from '@/recorder/pillFormat';
import { recordingClock } from '@/recorder/recordingClock';
import { logSound } from '@/recorder/soundLog';
import { systemAudioSource } from '@/recorder/systemAudioSource';

/** Frames per processed block: about 92.9 ms at 44.1 kHz. */
export const blockFrames = 4096;

const bitRateKbps = 128;

/** How long a start waits for the graph's first block before it starts the clock regardless. */
const firstBlockLimitMs = 3000;

// A 16-bit sample as the float that the block's conversion turns back into it (half a step in,
// so that the float's rounding never truncates it to its neighbour).
const sampleToFloat = (value: number) => (value >= 0 ? (value + 0.5) / 32767 : (value - 0.5) / 32768);

/** A block whose peak reaches this (of 32,767) counts as sound for the silence watch. */
export const soundThreshold = 300;

export const systemAudioUnsupportedMessage = 'System audio recording is not supported by this vorn installation';

const microphoneConstraints: MediaStreamConstraints = {
  audio: {
    channelCount: 1,
    echoCancellation: false,
    noiseSuppression: false,
    autoGainControl: false,
    sampleRate: recorderSampleRate,
  },
};

export interface AudioRecorder {
  isRecording: Ref<boolean>;
  isPaused: Ref<boolean>;
  /** Why the last start failed once the audio graph was being built; shown nowhere. */
  error: Ref<string | null>;
  /** Whole seconds of unpaused capture; kept after a stop until the next start. */
  durationSeconds: Ref<number>;
  /** ISO time (UTC, milliseconds) the capture began; kept after a stop until the next start. */
  startedAt: Ref<string | null>;
  /** When a processed block last held sound (ms since 1970); the pill sets it too. */
  lastSoundAt: Ref<number>;
  /** The analyser's spectrum at the last block, 0..1 each; empty while idle. */
  frameLevels: Ref<number[]>;
  systemAudioSupported: Ref<boolean>;
  getAnalyser(): AnalyserNode | null;
  /**
   * Seconds of audio in the stream of the capture (the last one after a stop, until the next
   * start): shorter than the clock when sound could not be captured (a stalled page).
   */
  capturedSeconds(): number;
  startRecording(mode: RecordingMode): Promise<void>;
  pauseRecording(): void;
  resumeRecording(): void;
  /** The MP3 of the capture (empty when none ran); the engine is idle afterwards. */
  stopRecording(): Promise<Blob>;
}

// Thrown into a start that a stop overtook; the start's resources are released by then.
const startCancelledMessage = 'Recording start was cancelled';

/**
 * `onEncoded` hears every piece of MP3 as a block produces it, in order (the last bytes of the
 * flush at a stop are only in the blob): the pill hands them to the back end while it records.
 */
export function useAudioRecorder(overrides: Partial<AudioEnvironment> = {}, onEncoded?: (bytes: Uint8Array) => void): AudioRecorder {
  const env = audioEnvironment(overrides);

  const isRecording = ref(false);
  const isPaused = ref(false);
  const error = ref<string | null>(null);
  const durationSeconds = ref(0);
  const startedAt = ref<string | null>(null);
  const lastSoundAt = ref(Date.now());
  const frameLevels = shallowRef<number[]>([]);
  const systemAudioSupported = ref(false);

  let audioContext: AudioContext | null = null;
  let micStream: MediaStream | null = null;
  let micSource: MediaStreamAudioSourceNode | null = null;
  let processor: BlockProcessor | null = null;
  let analyser: AnalyserNode | null = null;
  let muteGain: GainNode | null = null;
  let encoder: Mp3Encoder | null = null;
  let encodedChunks: Uint8Array[] = [];
  let mixer: BlockMixer | null = null;
  // Frames in the stream of the capture.
  let capturedFrames = 0;
  // The analyser's bytes at each block, read into one array.
  let bins = new Uint8Array(0);
  const clock = recordingClock(durationSeconds);
  // While paused no block is mixed, but the blocks from before the pause still take their chunks.
  const systemAudio = systemAudioSource(
    () => isRecording.value && (!isPaused.value || mixer?.waiting === true),
    () => mixer?.mixReady(),
  );

  // The capture's sources, fixed for one start.
  let micWanted = false;
  let systemWanted = false;
  // Bumped by every teardown, so a start still under way learns that a stop overtook it.
  let generation = 0;
  // From the graph's first block until the back end's lead-in is joined: the blocks as they came
  // (copies), with when each reached the page; null when not holding.
  let held: { input: Float32Array; at: number }[] | null = null;

  /** One block of the graph; returns the samples to play at the processor's output, if any. */
  function onAudioBlock(input: Float32Array): Float32Array | void {
    if (analyser) {
      if (bins.length !== analyser.frequencyBinCount) bins = new Uint8Array(analyser.frequencyBinCount);
      analyser.getByteFrequencyData(bins);
      frameLevels.value = Array.from(bins, (value) => value / 255);
    }
    clock.update();
    if (held) {
      held.push({ input: input.slice(), at: Date.now() });
      return;
    }
    if (!isRecording.value || isPaused.value || !mixer) return;
    return mixer.add(input);
  }

  function onMixed(block: MixedBlock, frames: number): void {
    capturedFrames += frames;
    if (block.bytes.length > 0) {
      encodedChunks.push(block.bytes);
      onEncoded?.(block.bytes);
    }
    if (block.peak >= soundThreshold) lastSoundAt.value = Date.now();
  }

  // Where the stream stands, as the recording's own clock reads it.
  const streamTime = (frames: number) => formatTimer(Math.floor(frames / recorderSampleRate));

  // The graph's input stood still (the page or its audio thread stalled): that time is not in the
  // stream, and the system audio of it is let go so that the channels stay in step.
  function onInputGap(frames: number): void {
    if (!isRecording.value || isPaused.value || !mixer) return;
    logSound('error', `Recorder: ${(frames / recorderSampleRate).toFixed(2)} s of sound could not be captured at ${streamTime(capturedFrames)}`);
    mixer.gap(frames);
  }

  async function acquireMicrophone(context: AudioContext, request: Promise<MediaStream>): Promise<void> {
    const stream = await request;
    micStream = stream;
    micSource = context.createMediaStreamSource(stream);
    if (analyser) micSource.connect(analyser);
  }

  async function acquireSources(context: AudioContext, microphone: Promise<MediaStream> | null, system: Promise<void> | null): Promise<void> {
    const [mic, loopback] = await Promise.allSettled([
      microphone ? acquireMicrophone(context, microphone) : Promise.resolve(),
      system ?? Promise.resolve(),
    ]);
    if (mic.status === 'rejected') throw mic.reason;
    if (loopback.status === 'rejected') throw loopback.reason;
  }

  function buildGraph(context: AudioContext, blocks: BlockProcessor, made: Mp3Encoder): void {
    processor = blocks;
    encoder = made;
    mixer = createBlockMixer({ mic: micWanted, system: systemWanted }, made, systemAudio.queue, {
      onMixed,
      onSystemMissing: (at, frames) =>
        logSound('error', `Recorder: system audio missing for ${(frames / recorderSampleRate).toFixed(2)} s at ${streamTime(at)}; silent there`),
    });
    blocks.ongap = onInputGap;
    muteGain = context.createGain();
    muteGain.gain.value = 0;
    if (micWanted) {
      micSource!.connect(blocks.node);
      blocks.node.connect(muteGain);
    } else {
      blocks.node.connect(analyser!);
      analyser!.connect(muteGain);
    }
    muteGain.connect(context.destination);
  }

  /**
   * Waits until the graph delivers its first block. An audio context may take a second or more to
   * open its output device, and a microphone's capture as long again to deliver its first sound
   * (the processor captures nothing before it); until then no audio flows, and starting the clock
   * earlier would count time the stream never holds. A graph or a microphone that stays silent
   * past the limit starts the clock anyway, and the microphone's silence is recorded from then on.
   */
  function firstBlock(blocks: BlockProcessor): Promise<void> {
    return new Promise((resolve) => {
      const limit = setTimeout(() => {
        blocks.takeInputAsItComes();
        begin();
      }, firstBlockLimitMs);
      function begin() {
        clearTimeout(limit);
        blocks.onblock = onAudioBlock;
        resolve();
      }
      blocks.onblock = (input) => {
        begin();
        return onAudioBlock(input);
      };
    });
  }

  /**
   * The back end's capture of the microphone from the click to the page's first block, or none.
   * The capture's start moves back to the lead-in's first sample.
   */
  async function joinedLeadIn(): Promise<{ samples: Int16Array; startedAtMs: number } | null> {
    // A graph that began without a block (a microphone silent up to the limit) is placed by the
    // clocks alone: it captures from now on.
    const first = held?.[0] ?? { input: new Float32Array(0), at: Date.now() };
    const taken = await takeMicrophoneLeadIn();
    if (!taken) return null;
    const expected = ((first.at - taken.startedAtMs) * recorderSampleRate) / 1000 - first.input.length;
    const join = joinLeadIn(taken.samples, first.input, expected);
    const seconds = (join.before.length / recorderSampleRate).toFixed(2);
    console.info(`The microphone's first ${seconds} s came from the back end, joined ${join.bySound ? 'by their sound' : 'by the clocks'}`);
    return join.before.length > 0 ? { samples: join.before, startedAtMs: taken.startedAtMs } : null;
  }

  /** Mixes the lead-in (no system audio was captured then), then the blocks held meanwhile. */
  function releaseHeld(leadIn: Int16Array | null, signalled: boolean): void {
    const blocks = held ?? [];
    held = null;
    if (!mixer) return;
    if (leadIn) {
      for (let at = 0; at < leadIn.length; at += blockFrames) {
        const piece = leadIn.subarray(at, Math.min(leadIn.length, at + blockFrames));
        mixer.addWithoutSystem(Float32Array.from(piece, sampleToFloat));
      }
    }
    // Without a lead-in the block that started the capture only signals, as it always has.
    for (const block of leadIn || !signalled ? blocks : blocks.slice(1)) mixer.add(block.input);
  }

  async function startRecording(mode: RecordingMode): Promise<void> {
    error.value = null;
    durationSeconds.value = 0;
    startedAt.value = null;
    // The clock of the previous capture must not run on the blocks of this start.
    clock.reset();
    encodedChunks = [];
    capturedFrames = 0;
    systemAudio.clear();
    micWanted = mode !== 'system';
    systemWanted = mode === 'mic_and_system' || mode === 'system';

    const capabilities = await getPlatformCapabilities();
    systemAudioSupported.value = isInHost() && capabilities.systemAudio.supported === true;
    if (systemWanted && !systemAudioSupported.value) throw new Error(systemAudioUnsupportedMessage);

    const token = ++generation;
    const overtaken = () => token !== generation;
    // The sources are asked for first: the engine takes a second or more to deliver a microphone's
    // stream, and the audio context, whose creation holds up the page a while on a loaded
    // machine, comes into being meanwhile.
    const microphone = micWanted ? env.getUserMedia(microphoneConstraints) : null;
    const system = systemWanted ? systemAudio.acquire() : null;
    microphone?.catch(() => {});
    system?.catch(() => {});
    try {
      const context = env.createContext({ sampleRate: recorderSampleRate });
      audioContext = context;
      analyser = context.createAnalyser();
      // The sources, the graph's processor (a worklet's module to load) and the encoder (a
      // module to compile) come into being side by side: the start waits for the slowest of
      // them, not for each in turn. With the microphone the recording begins with its first
      // sound, not with the graph.
      const acquired = acquireSources(context, microphone, system);
      const processing = env.createBlockProcessor(context, blockFrames, { awaitInput: micWanted });
      const encoding = Promise.resolve().then(() => env.createEncoder(micWanted && systemWanted ? 2 : 1, recorderSampleRate, bitRateKbps));
      const [sources, blocks, made] = await Promise.allSettled([acquired, processing, encoding]);
      if (sources.status === 'rejected' || blocks.status === 'rejected' || made.status === 'rejected' || overtaken()) {
        if (blocks.status === 'fulfilled') blocks.value.dispose();
        for (const step of [sources, blocks, made]) if (step.status === 'rejected') throw step.reason;
        throw new Error(startCancelledMessage);
      }
      buildGraph(context, blocks.value, made.value);
      // With the microphone in the shell, the back end has listened since the click: the blocks
      // are held until what it heard is joined before them.
      if (micWanted && isInHost()) held = [];
      await firstBlock(blocks.value);
      if (overtaken()) throw new Error(startCancelledMessage);
      const signalled = (held?.length ?? 0) > 0;
      const leadIn = held ? await joinedLeadIn() : null;
      if (overtaken()) throw new Error(startCancelledMessage);
      const now = Date.now();
      const began = leadIn ? leadIn.startedAtMs : now;
      isRecording.value = true;
      isPaused.value = false;
      startedAt.value = new Date(began).toISOString();
      lastSoundAt.value = now;
      clock.start(began);
      releaseHeld(leadIn?.samples ?? null, signalled);
    } catch (failure) {
      error.value = errorText(failure);
      // What was asked for before the failure is released with the rest, also when it comes late.
      const [stream] = await Promise.allSettled([microphone, system]);
      if (stream.status === 'fulfilled' && stream.value && !micStream) micStream = stream.value;
      await teardown();
      throw failure;
    }
  }

  function pauseRecording(): void {
    if (!isRecording.value || isPaused.value) return;
    clock.pause(Date.now());
    isPaused.value = true;
  }

  function resumeRecording(): void {
    if (!isRecording.value || !isPaused.value) return;
    const now = Date.now();
    clock.resume(now);
    lastSoundAt.value = now;
    isPaused.value = false;
  }

  async function stopRecording(): Promise<Blob> {
    if (!encoder) {
      await teardown();
      return new Blob([], { type: 'audio/mpeg' });
    }
    // A page thread that fell behind the audio thread (a loaded machine) still has blocks on
    // their way; they belong to the recording.
    const blocks = processor;
    if (blocks) await blocks.drain();
    // The system audio of the last blocks may still be on its way through the back end.
    if (mixer) await mixer.settle();
    if (!encoder) return new Blob([], { type: 'audio/mpeg' });
    const last = encoder.flush();
    if (last.length > 0) encodedChunks.push(last);
    const blob = new Blob(encodedChunks as BlobPart[], { type: 'audio/mpeg' });
    await teardown();
    return blob;
  }

  const quietly = (step: () => void) => {
    try {
      step();
    } catch {
      // Teardown always completes; a node that is already gone is no problem.
    }
  };

  async function teardown(): Promise<void> {
    generation++;
    held = null;
    clock.stop();
    await systemAudio.release();

    const [source, blocks, gain, spectrum] = [micSource, processor, muteGain, analyser];
    if (source && blocks) quietly(() => source.disconnect(blocks.node));
    if (source && spectrum) quietly(() => source.disconnect(spectrum));
    if (blocks) {
      blocks.onblock = null;
      blocks.ongap = null;
      quietly(() => blocks.dispose());
    }
    if (gain) quietly(() => gain.disconnect());
    if (spectrum) quietly(() => spectrum.disconnect());
    processor = null;
    micSource = null;
    analyser = null;
    muteGain = null;
    for (const track of micStream?.getTracks() ?? []) quietly(() => track.stop());
    micStream = null;

    const context = audioContext;
    audioContext = null;
    if (context) {
      try {
        await context.close();
      } catch {
        // Already closed.
      }
    }
    mixer?.clear();
    mixer = null;
    encoder = null;
    encodedChunks = [];
    isRecording.value = false;
    isPaused.value = false;
    frameLevels.value = [];
  }

  return {
    isRecording,
    isPaused,
    error,
    durationSeconds,
    startedAt,
    lastSoundAt,
    frameLevels,
    systemAudioSupported,
    getAnalyser: () => analyser,
    capturedSeconds: () => capturedFrames / recorderSampleRate,
    startRecording,
    pauseRecording,
    resumeRecording,
    stopRecording,
  };
}
