// Where the recorder's blocks of 4,096 frames come from. An audio worklet collects them on the
// audio thread and posts each whole block to the page, so a busy page thread only delays blocks
// and never loses them; a script processor (its blocks are dropped whenever the page thread is
// late) is the fallback where worklets are missing.
//
// Both take the first channel of their input and drop the others instead of averaging them. A
// capture may arrive in stereo whatever the page asked for (the GTK web view's always does), and
// its two channels are not always in step: under load the web view's bridge from the capture to
// the audio graph lets one channel slip a render quantum or two behind the other, and the two
// copies of a mono microphone averaged that way partly cancel: a 440 Hz tone two quanta apart
// keeps a sixth of its strength.

/** One block source in the audio graph: input from the graph, optional output into it. */
export interface BlockProcessor {
  /** The node to connect: its input is captured, its output carries what `onblock` answers. */
  readonly node: AudioNode;
  /**
   * Runs for every block with the block's input samples (mono). Samples it answers are played at
   * the node's output (the system audio of a capture without microphone, for the analyser).
   */
  onblock: ((input: Float32Array) => Float32Array | void) | null;
  /**
   * Hands every sample captured so far to `onblock` (the last block cut short) and stops
   * capturing; completes once they are handed over. Blocks still on their way to a page thread
   * that fell behind are not lost at a stop.
   */
  drain(): Promise<void>;
  /** Stops delivering blocks and disconnects the node. */
  dispose(): void;
}

export const blockProcessorName = 'vorn-block-capture';

/** What the page sends the worklet to end the capture, and the worklet's answer after the last samples. */
export const drainRequest = 'drain';
export const drainedMark = 'drained';

/** How long a drain waits for an audio thread that does not answer (a closed or stalled context). */
export const drainLimitMs = 2000;

/**
 * The longest run of repeated input quanta the capture leaves out. The GTK web view hands the graph
 * its previous quantum once more when its audio thread finds the capture's buffer busy (more often
 * on a loaded machine), and the samples that belong there come in the next quantum: kept, the
 * repeat is a click and shifts the rest of the sound. A longer run of one quantum (an input stuck
 * at one value) is the input's own and is kept; silence is never left out.
 */
export const longestDroppedRepeat = 8;

// Runs in the audio worklet's own scope; kept as text so it needs no file of its own.
export const blockCaptureWorkletSource = `
class VornBlockCapture extends AudioWorkletProcessor {
  constructor(options) {
    super();
    this.frames = options.processorOptions.blockFrames;
    this.block = new Float32Array(this.frames);
    this.filled = 0;
    this.queue = [];
    this.queueOffset = 0;
    this.drained = false;
    // The last quantum of input taken, and how many times in a row it came again since.
    this.last = null;
    this.repeats = 0;
    this.port.onmessage = (event) => {
      if (event.data instanceof Float32Array) this.queue.push(event.data);
      else if (event.data === '${drainRequest}') this.drain();
    };
  }

  // The samples of the block begun so far, then the mark: messages keep their order, so the
  // page has every captured sample once it sees the mark.
  drain() {
    if (this.drained) return this.port.postMessage('${drainedMark}');
    this.drained = true;
    if (this.filled > 0) this.port.postMessage(this.block.slice(0, this.filled));
    this.filled = 0;
    this.port.postMessage('${drainedMark}');
  }

  // Whether this quantum of input is the last one again, to be left out.
  repeated(input) {
    const last = this.last;
    let same = last !== null && last.length === input.length;
    let silent = true;
    for (let i = 0; i < input.length; i++) {
      if (input[i] !== 0) silent = false;
      if (same && input[i] !== last[i]) same = false;
    }
    if (!same || silent) {
      if (last === null || last.length !== input.length) this.last = new Float32Array(input.length);
      this.last.set(input);
      this.repeats = 0;
      return false;
    }
    this.repeats++;
    return this.repeats <= ${longestDroppedRepeat};
  }

  process(inputs, outputs) {
    const input = inputs[0] && inputs[0][0];
    const output = outputs[0] && outputs[0][0];
    const leftOut = this.drained || (input !== undefined && this.repeated(input));
    const frames = leftOut ? 0 : output ? output.length : input ? input.length : 128;
    for (let i = 0; i < frames; i++) {
      this.block[this.filled++] = input ? input[i] : 0;
      if (this.filled === this.frames) {
        this.port.postMessage(this.block, [this.block.buffer]);
        this.block = new Float32Array(this.frames);
        this.filled = 0;
      }
    }
    if (output) {
      let written = 0;
      while (written < output.length && this.queue.length > 0) {
        const head = this.queue[0];
        const count = Math.min(head.length - this.queueOffset, output.length - written);
        output.set(head.subarray(this.queueOffset, this.queueOffset + count), written);
        written += count;
        this.queueOffset += count;
        if (this.queueOffset === head.length) {
          this.queue.shift();
          this.queueOffset = 0;
        }
      }
    }
    return true;
  }
}
registerProcessor('${blockProcessorName}', VornBlockCapture);
`;

// The module is added once per audio context.
const loadedContexts = new WeakSet<BaseAudioContext>();

async function workletProcessor(context: AudioContext, frames: number): Promise<BlockProcessor> {
  if (!loadedContexts.has(context)) {
    const url = URL.createObjectURL(new Blob([blockCaptureWorkletSource], { type: 'text/javascript' }));
    try {
      await context.audioWorklet.addModule(url);
    } finally {
      URL.revokeObjectURL(url);
    }
    loadedContexts.add(context);
  }
  const node = new AudioWorkletNode(context, blockProcessorName, {
    numberOfInputs: 1,
    numberOfOutputs: 1,
    outputChannelCount: [1],
    channelCount: 1,
    channelCountMode: 'explicit',
    channelInterpretation: 'discrete',
    processorOptions: { blockFrames: frames },
  });
  let drained: (() => void) | null = null;
  const processor: BlockProcessor = {
    node,
    onblock: null,
    drain() {
      return new Promise<void>((resolve) => {
        const limit = setTimeout(finish, drainLimitMs);
        function finish() {
          clearTimeout(limit);
          drained = null;
          resolve();
        }
        drained = finish;
        node.port.postMessage(drainRequest);
      });
    },
    dispose() {
      drained?.();
      node.port.onmessage = null;
      node.port.close();
      node.disconnect();
    },
  };
  node.port.onmessage = (event: MessageEvent<Float32Array | string>) => {
    if (event.data === drainedMark) return drained?.();
    if (typeof event.data === 'string') return;
    const played = processor.onblock?.(event.data);
    if (played) node.port.postMessage(played, [played.buffer]);
  };
  return processor;
}

function scriptProcessor(context: AudioContext, frames: number): BlockProcessor {
  const node = context.createScriptProcessor(frames, 1, 1);
  node.channelInterpretation = 'discrete';
  const processor: BlockProcessor = {
    node,
    onblock: null,
    // Its blocks reach the page as they are captured (or never): nothing is on its way.
    drain: () => Promise.resolve(),
    dispose() {
      node.onaudioprocess = null;
      node.disconnect();
    },
  };
  node.onaudioprocess = (event: AudioProcessingEvent) => {
    const played = processor.onblock?.(event.inputBuffer.getChannelData(0));
    const output = event.outputBuffer.getChannelData(0);
    output.fill(0);
    if (played) output.set(played.subarray(0, output.length));
  };
  return processor;
}

/** A worklet block source where the context has worklets, else (or when it fails) a script processor. */
export async function createBlockProcessor(context: AudioContext, frames: number): Promise<BlockProcessor> {
  if (context.audioWorklet && typeof AudioWorkletNode !== 'undefined') {
    try {
      return await workletProcessor(context, frames);
    } catch (failure) {
      console.error('Audio worklet unavailable; recording through a script processor', failure);
    }
  }
  return scriptProcessor(context, frames);
}
