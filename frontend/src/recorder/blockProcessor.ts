// Where the recorder's blocks of 4,096 frames come from. An audio worklet collects them on the
// audio thread and posts each whole block to the page, so a busy page thread only delays blocks
// and never loses them; a script processor (its blocks are dropped whenever the page thread is
// late) is the fallback where worklets are missing.

/** One block source in the audio graph: input from the graph, optional output into it. */
export interface BlockProcessor {
  /** The node to connect: its input is captured, its output carries what `onblock` answers. */
  readonly node: AudioNode;
  /**
   * Runs for every block with the block's input samples (mono). Samples it answers are played at
   * the node's output (the system audio of a capture without microphone, for the analyser).
   */
  onblock: ((input: Float32Array) => Float32Array | void) | null;
  /** Stops delivering blocks and disconnects the node. */
  dispose(): void;
}

export const blockProcessorName = 'vorn-block-capture';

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
    this.port.onmessage = (event) => {
      if (event.data instanceof Float32Array) this.queue.push(event.data);
    };
  }

  process(inputs, outputs) {
    const input = inputs[0] && inputs[0][0];
    const output = outputs[0] && outputs[0][0];
    const frames = output ? output.length : input ? input.length : 128;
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
    processorOptions: { blockFrames: frames },
  });
  const processor: BlockProcessor = {
    node,
    onblock: null,
    dispose() {
      node.port.onmessage = null;
      node.port.close();
      node.disconnect();
    },
  };
  node.port.onmessage = (event: MessageEvent<Float32Array>) => {
    const played = processor.onblock?.(event.data);
    if (played) node.port.postMessage(played, [played.buffer]);
  };
  return processor;
}

function scriptProcessor(context: AudioContext, frames: number): BlockProcessor {
  const node = context.createScriptProcessor(frames, 1, 1);
  const processor: BlockProcessor = {
    node,
    onblock: null,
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
