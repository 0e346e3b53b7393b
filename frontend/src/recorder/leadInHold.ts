// The blocks of a start held back while the back end's capture of the microphone from the click
// on (the lead-in) is fetched: from the graph's first block until the join each block is kept (a
// copy) with when it reached the page, then the lead-in goes first and the held blocks follow.
import type { BlockMixer } from '@/recorder/blockMix';
import { joinLeadIn, takeMicrophoneLeadIn, type Heard } from '@/recorder/microphoneLeadIn';
import { recorderSampleRate } from '@/recorder/pcm';

// A 16-bit sample as the float that the block's conversion turns back into it (half a step in,
// so that the float's rounding never truncates it to its neighbour).
const sampleToFloat = (value: number) => (value >= 0 ? (value + 0.5) / 32767 : (value - 0.5) / 32768);

export interface LeadIn {
  samples: Int16Array;
  startedAtMs: number;
  /** The system sound the back end heard meanwhile, if any. */
  system: Heard | null;
}

export interface LeadInHold {
  /** Blocks are held from now on. */
  begin(): void;
  /** Whether blocks are held (from begin() until release() or clear()). */
  holding(): boolean;
  /** Whether a block was held. */
  signalled(): boolean;
  hold(input: Float32Array): void;
  /**
   * The back end's capture of the microphone from the click to the page's first block, or none.
   * The capture's start moves back to the lead-in's first sample.
   */
  join(): Promise<LeadIn | null>;
  /**
   * Mixes the lead-in, then the blocks held meanwhile. `withSystem`: the system sound of their
   * time is queued (the back end heard it too), else their system channel is silent.
   */
  release(mixer: BlockMixer | null, leadIn: Int16Array | null, signalled: boolean, withSystem: boolean): void;
  clear(): void;
}

/** `blockFrames`: the frames of one block of the graph, the size the lead-in is mixed in. */
export function createLeadInHold(blockFrames: number): LeadInHold {
  // The blocks as they came, with when each reached the page; null when not holding.
  let held: { input: Float32Array; at: number }[] | null = null;

  async function join(): Promise<LeadIn | null> {
    // A graph that began without a block (a microphone silent up to the limit) is placed by the
    // clocks alone: it captures from now on.
    const first = held?.[0] ?? { input: new Float32Array(0), at: Date.now() };
    const taken = await takeMicrophoneLeadIn();
    if (!taken) return null;
    const expected = ((first.at - taken.startedAtMs) * recorderSampleRate) / 1000 - first.input.length;
    const joined = joinLeadIn(taken.samples, first.input, expected);
    const seconds = (joined.before.length / recorderSampleRate).toFixed(2);
    console.info(`The microphone's first ${seconds} s came from the back end, joined ${joined.bySound ? 'by their sound' : 'by the clocks'}`);
    return joined.before.length > 0 ? { samples: joined.before, startedAtMs: taken.startedAtMs, system: taken.system } : null;
  }

  function release(mixer: BlockMixer | null, leadIn: Int16Array | null, signalled: boolean, withSystem: boolean): void {
    const blocks = held ?? [];
    held = null;
    if (!mixer) return;
    if (leadIn) {
      for (let at = 0; at < leadIn.length; at += blockFrames) {
        const piece = Float32Array.from(leadIn.subarray(at, Math.min(leadIn.length, at + blockFrames)), sampleToFloat);
        if (withSystem) mixer.add(piece);
        else mixer.addWithoutSystem(piece);
      }
    }
    // Without a lead-in the block that started the capture only signals, as it always has.
    for (const block of leadIn || !signalled ? blocks : blocks.slice(1)) mixer.add(block.input);
  }

  return {
    begin: () => {
      held = [];
    },
    holding: () => held !== null,
    signalled: () => (held?.length ?? 0) > 0,
    hold: (input) => {
      held?.push({ input: input.slice(), at: Date.now() });
    },
    join,
    release,
    clear: () => {
      held = null;
    },
  };
}
