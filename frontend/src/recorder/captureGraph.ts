// The nodes of one capture's audio graph: the audio context, the microphone's stream and its
// source, the block processor, the analyser beside them, and the muted gain that keeps the graph
// pulling without playing anything. The capture engine (useAudioRecorder) owns one per start.
import type { BlockProcessor } from '@/recorder/blockProcessor';

export interface CaptureGraph {
  context(): AudioContext | null;
  processor(): BlockProcessor | null;
  analyser(): AnalyserNode | null;
  /** The graph's context and its analyser, at the start. */
  open(context: AudioContext): void;
  /** The microphone's stream (when asked for) and the system audio's start, side by side. */
  acquire(microphone: Promise<MediaStream> | null, system: Promise<void> | null): Promise<void>;
  /** A stream that came after its start failed: it is released with the rest. */
  adoptLateStream(stream: MediaStream): void;
  /** Microphone through the processor (with the microphone), else the processor through the analyser. */
  connect(blocks: BlockProcessor, withMicrophone: boolean): void;
  /** Disconnects and releases every node, stops the microphone and closes the context. */
  close(): Promise<void>;
}

const quietly = (step: () => void) => {
  try {
    step();
  } catch {
    // Teardown always completes; a node that is already gone is no problem.
  }
};

export function createCaptureGraph(): CaptureGraph {
  let audioContext: AudioContext | null = null;
  let micStream: MediaStream | null = null;
  let micSource: MediaStreamAudioSourceNode | null = null;
  let processor: BlockProcessor | null = null;
  let analyser: AnalyserNode | null = null;
  let muteGain: GainNode | null = null;

  async function acquireMicrophone(context: AudioContext, request: Promise<MediaStream>): Promise<void> {
    const stream = await request;
    micStream = stream;
    micSource = context.createMediaStreamSource(stream);
    if (analyser) micSource.connect(analyser);
  }

  async function acquire(microphone: Promise<MediaStream> | null, system: Promise<void> | null): Promise<void> {
    const context = audioContext!;
    const [mic, loopback] = await Promise.allSettled([
      microphone ? acquireMicrophone(context, microphone) : Promise.resolve(),
      system ?? Promise.resolve(),
    ]);
    if (mic.status === 'rejected') throw mic.reason;
    if (loopback.status === 'rejected') throw loopback.reason;
  }

  function connect(blocks: BlockProcessor, withMicrophone: boolean): void {
    const context = audioContext!;
    processor = blocks;
    muteGain = context.createGain();
    muteGain.gain.value = 0;
    if (withMicrophone) {
      micSource!.connect(blocks.node);
      blocks.node.connect(muteGain);
    } else {
      blocks.node.connect(analyser!);
      analyser!.connect(muteGain);
    }
    muteGain.connect(context.destination);
  }

  async function close(): Promise<void> {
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
  }

  return {
    context: () => audioContext,
    processor: () => processor,
    analyser: () => analyser,
    open(context) {
      audioContext = context;
      analyser = context.createAnalyser();
    },
    acquire,
    adoptLateStream(stream) {
      if (!micStream) micStream = stream;
    },
    connect,
    close,
  };
}
