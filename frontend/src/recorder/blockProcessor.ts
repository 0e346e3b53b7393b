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
//
// The worklet also leaves out what the GTK web view puts into the input that is not the
// microphone's (a quantum handed over again, the zeros it fills in while the microphone's samples
// are late) and, at a stop, takes the late samples still owed (also those of time its audio
// thread lost in a stall); the script processor takes its input as it is.

/** One block source in the audio graph: input from the graph, optional output into it. */
export interface BlockProcessor {
  /** The node to connect: its input is captured, its output carries what `onblock` answers. */
  readonly node: AudioNode;
  /**
   * Runs for every block with the block's input samples (mono). Samples it answers are played at
   * the node's output (the system audio of a capture without microphone, for the analyser). The
   * input is the processor's again once the handler returns (it is filled anew): keep a copy.
   */
  onblock: ((input: Float32Array) => Float32Array | void) | null;
  /**
   * Hears, between the blocks where it happened, that the audio thread stood still for `frames`
   * frames of time that its input will not make up (a stopped or starved page): that time is
   * missing from the blocks.
   */
  ongap: ((frames: number) => void) | null;
  /**
   * Hands every sample captured so far to `onblock` (the last block cut short) and stops
   * capturing; completes once they are handed over. Blocks still on their way to a page thread
   * that fell behind are not lost at a stop.
   */
  drain(): Promise<void>;
  /**
   * Ends the wait of a processor made with `awaitInput` for its input's first sound: from now on
   * the input is captured as it comes, silence included (a microphone that stays silent).
   */
  takeInputAsItComes(): void;
  /** Stops delivering blocks and disconnects the node. */
  dispose(): void;
}

export const blockProcessorName = 'vorn-block-capture';

/** What the page sends the worklet to end the capture, and the worklet's answer after the last samples. */
export const drainRequest = 'drain';
export const drainedMark = 'drained';
/** What the page sends the worklet to end its wait for the input's first sound. */
export const inputAsItComes = 'input-as-it-comes';

export interface BlockProcessorOptions {
  /**
   * Capture nothing before the input's first sound (or `takeInputAsItComes`): the graph runs
   * before a microphone's capture delivers, and a recording should begin with the microphone.
   */
  awaitInput?: boolean;
}

/** How long a drain waits for an audio thread that does not answer (a closed or stalled context). */
export const drainLimitMs = 2000;

/**
 * The longest run of repeated input quanta the capture leaves out. The GTK web view hands the graph
 * its previous quantum once more when its audio thread finds the capture's buffer busy (more often
 * on a loaded machine), and the samples that belong there come in the next quantum: kept, the
 * repeat is a click and shifts the rest of the sound. A longer run of one quantum (an input stuck
 * at one value) is the input's own and is kept.
 */
export const longestDroppedRepeat = 8;

/** The most a drain takes after its request (about one second): the input that was late. */
export const longestCatchUp = 344;

/**
 * The longest run of exactly silent input quanta (one second, what a drain catches up on) that the
 * capture leaves out when sound follows it. When the microphone's samples reach the GTK web view's audio thread late (its
 * capture and its audio thread starved on a loaded machine; stalls of up to a second were seen),
 * the web view fills each quantum it has nothing for with zeros and hands the samples over after
 * them: the silence is put in, not in place of sound, and kept it cuts the sound apart and leaves
 * the microphone behind the system audio from then on. A live microphone never gives a quantum of
 * exact zeros; a muted one gives them for longer, and that silence is kept whole. Nor does
 * every web view hand the samples over after the zeros: Chromium, its capture starved, puts them in
 * place of samples it never got (a real PulseAudio source gave it 95 % zeros in runs of up to two
 * seconds); left out, those made a recording of nine seconds one second long.
 */
export const longestHeldSilence = longestCatchUp;

/** The most blocks the worklet keeps to fill again (more than the page ever hands back at once). */
const maxSpareBlocks = 4;

/**
 * The shortest stand-still of the audio thread that counts as sound lost (one second, as much as a
 * drain catches up on): a shorter one the web view's capture may still hand over late.
 */
export const shortestGap = longestCatchUp * 128;

// Runs in the audio worklet's own scope; kept as text so it needs no file of its own.
export const blockCaptureWorkletSource = `
class VornBlockCapture extends AudioWorkletProcessor {
  constructor(options) {
    super();
    this.frames = options.processorOptions.blockFrames;
    this.block = new Float32Array(this.frames);
    this.filled = 0;
    this.queue = [];
    // Blocks the page handed back once it had taken their samples, to fill again: a block of
    // 16 kB ten times a second would otherwise be garbage on both sides.
    this.spares = [];
    this.queueOffset = 0;
    this.drained = false;
    // Until the input's first sound (or the page's word) nothing is captured: a microphone's
    // capture may begin a second or more after the graph runs, and the silence before it is not
    // the microphone's.
    this.awaiting = options.processorOptions.awaitInput === true;
    // The last quantum of sound taken (null after silence), and how often in a row it came again.
    this.last = null;
    this.repeats = 0;
    // Exactly silent quanta in a row, and their frames, not taken while they may be the web
    // view's filler.
    this.held = 0;
    this.heldFrames = 0;
    // Frames of input left out since it began: the web view still owes that much.
    this.owed = 0;
    // When the input began (the render position and the clock), once it has.
    this.beganAtFrame = -1;
    this.beganAt = 0;
    // While a drain catches up: the frames it still takes, else -1.
    this.catchUp = -1;
    // How far the render position is behind the clock, and what of it was reported lost.
    this.lag = 0;
    this.lost = 0;
    // Frames of silence after a stand-still that stand for it, to be left out (the web view mixes
    // in pieces of what its capture still held, so sound does not end them; a live microphone
    // never gives exact zeros).
    this.filler = 0;
    this.port.onmessage = (event) => {
      if (event.data instanceof Float32Array) this.queue.push(event.data);
      else if (event.data && event.data.spare instanceof Float32Array) this.keepSpare(event.data.spare);
      else if (event.data === '${drainRequest}') this.drain();
      else if (event.data === '${inputAsItComes}') this.awaiting = false;
    };
  }

  keepSpare(block) {
    if (block.length === this.frames && this.spares.length < ${maxSpareBlocks}) this.spares.push(block);
  }

  // Silence held up to the request is kept: nothing after it shows it to be the web view's. The
  // input left out was late, and so is the input of time the web view's audio thread lost in a
  // stall and never rendered (the clock ran on, the render position did not): the samples up to
  // the request come that much after it, so the drain takes them first (at most a second more)
  // and then ends.
  drain() {
    if (this.drained) return this.port.postMessage('${drainedMark}');
    if (this.catchUp >= 0) return;
    if (this.held > 0 && this.held <= ${longestHeldSilence}) {
      this.held = ${longestHeldSilence} + 1;
      this.take(null, this.heldFrames);
    }
    let unrendered = 0;
    if (this.beganAtFrame >= 0) unrendered = Math.max(0, this.lagNow() - this.lost);
    this.catchUp = Math.min(this.owed + unrendered, ${longestCatchUp} * 128);
    if (this.catchUp === 0) this.finish();
  }

  // The samples of the block begun so far, then the mark: messages keep their order, so the
  // page has every captured sample once it sees the mark.
  finish() {
    this.drained = true;
    this.catchUp = -1;
    if (this.filled > 0) this.port.postMessage(this.block.slice(0, this.filled));
    this.filled = 0;
    this.port.postMessage('${drainedMark}');
  }

  lagNow() {
    const due = Math.round(((Date.now() - this.beganAt) * sampleRate) / 1000);
    return due - (currentFrame - this.beganAtFrame);
  }

  // A render position that fell behind the clock at once by a second or more: the audio thread
  // stood still (the page was stopped), and the input of that time is gone. The page hears it at
  // the place in the stream where it happened.
  watchClock() {
    const lag = this.lagNow();
    const jump = lag - this.lag;
    this.lag = lag;
    if (jump < ${shortestGap}) return;
    this.lost += jump;
    // The GTK web view's audio thread renders the time it stood still once it runs again, at
    // once, with zeros for an input it never had: that silence is the gap's, not the input's.
    this.filler += jump;
    this.port.postMessage({ gap: jump });
  }

  // Whether this quantum of sound is the last one again, to be left out.
  repeated(input) {
    const last = this.last;
    let same = last !== null && last.length === input.length;
    for (let i = 0; same && i < input.length; i++) if (input[i] !== last[i]) same = false;
    if (!same) {
      if (last === null || last.length !== input.length) this.last = new Float32Array(input.length);
      this.last.set(input);
      this.repeats = 0;
      return false;
    }
    this.repeats++;
    return this.repeats <= ${longestDroppedRepeat};
  }

  // One quantum of input: taken into the block, or left out.
  capture(input, frames) {
    // What a drain catches up on is taken as it comes: the input owed is due now.
    if (this.catchUp >= 0) return this.take(input ?? null, frames);
    if (input === undefined) {
      if (!this.awaiting) this.take(null, frames);
      return;
    }
    let silent = true;
    for (let i = 0; silent && i < input.length; i++) if (input[i] !== 0) silent = false;
    if (silent && this.filler > 0) {
      this.filler = Math.max(0, this.filler - frames);
      return;
    }
    if (silent) {
      if (this.awaiting) return;
      this.last = null;
      this.held++;
      if (this.held <= ${longestHeldSilence} && this.mayLeaveOut(this.heldFrames + frames)) {
        this.heldFrames += frames;
        return;
      }
      // Silence this long is the input's own, or more than the input could still make up: what
      // was held is taken with it.
      if (this.heldFrames > 0) this.take(null, this.heldFrames);
      this.held = ${longestHeldSilence} + 1;
      this.heldFrames = 0;
      return this.take(input, frames);
    }
    this.awaiting = false;
    if (this.held > 0 && this.held <= ${longestHeldSilence}) this.owed += this.heldFrames;
    this.held = 0;
    this.heldFrames = 0;
    if (this.repeated(input) && this.mayLeaveOut(frames)) {
      this.owed += frames;
      return;
    }
    this.take(input, frames);
  }

  // Whether this many more frames may be left out of the capture. What is left out is input
  // the web view still owes, and a drain collects at most a catch-up of it; beyond that the
  // input is not late but missing (Chromium hands the graph zeros in place of a real
  // microphone's samples it never got), and leaving it out would make the recording shorter
  // than the time it ran.
  mayLeaveOut(frames) {
    return this.owed + frames <= ${longestCatchUp} * 128;
  }

  // Appends frames of the input (zeros without one) to the block, posting each block filled.
  take(input, frames) {
    if (this.catchUp >= 0) frames = Math.min(frames, this.catchUp);
    if (this.beganAtFrame < 0) {
      this.beganAtFrame = currentFrame;
      this.beganAt = Date.now();
      this.lag = 0;
    }
    for (let i = 0; i < frames; i++) {
      this.block[this.filled++] = input ? input[i] : 0;
      if (this.filled === this.frames) {
        this.port.postMessage(this.block, [this.block.buffer]);
        this.block = this.spares.pop() ?? new Float32Array(this.frames);
        this.filled = 0;
      }
    }
    if (this.catchUp >= 0 && (this.catchUp -= frames) === 0) this.finish();
  }

  process(inputs, outputs) {
    const input = inputs[0] && inputs[0][0];
    const output = outputs[0] && outputs[0][0];
    if (!this.drained && this.beganAtFrame >= 0) this.watchClock();
    if (!this.drained) this.capture(input, output ? output.length : input ? input.length : 128);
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

async function workletProcessor(context: AudioContext, frames: number, options: BlockProcessorOptions): Promise<BlockProcessor> {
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
    processorOptions: { blockFrames: frames, awaitInput: options.awaitInput === true },
  });
  let drained: (() => void) | null = null;
  const processor: BlockProcessor = {
    node,
    onblock: null,
    ongap: null,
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
    takeInputAsItComes: () => node.port.postMessage(inputAsItComes),
    dispose() {
      drained?.();
      node.port.onmessage = null;
      node.port.close();
      node.disconnect();
    },
  };
  node.port.onmessage = (event: MessageEvent<Float32Array | string | { gap: number }>) => {
    if (event.data === drainedMark) return drained?.();
    if (typeof event.data === 'string') return;
    if (!(event.data instanceof Float32Array)) return void processor.ongap?.(event.data.gap);
    const played = processor.onblock?.(event.data);
    if (played) node.port.postMessage(played, [played.buffer]);
    // The handler has taken the samples; the worklet fills the block again.
    node.port.postMessage({ spare: event.data }, [event.data.buffer]);
  };
  return processor;
}

function scriptProcessor(context: AudioContext, frames: number): BlockProcessor {
  const node = context.createScriptProcessor(frames, 1, 1);
  node.channelInterpretation = 'discrete';
  const processor: BlockProcessor = {
    node,
    onblock: null,
    ongap: null,
    // Its blocks reach the page as they are captured (or never): nothing is on its way.
    drain: () => Promise.resolve(),
    takeInputAsItComes: () => {},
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
export async function createBlockProcessor(context: AudioContext, frames: number, options: BlockProcessorOptions = {}): Promise<BlockProcessor> {
  if (context.audioWorklet && typeof AudioWorkletNode !== 'undefined') {
    try {
      return await workletProcessor(context, frames, options);
    } catch (failure) {
      console.error('Audio worklet unavailable; recording through a script processor', failure);
    }
  }
  return scriptProcessor(context, frames);
}
