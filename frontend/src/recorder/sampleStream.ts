// One source's stream from the back end, as the page holds it: samples by their index since the
// capture's origin, from the first one not yet used up to the next one expected. Chunks arrive in
// order; a stretch sent again after an attach is cut off, and a hole (which the back end never
// leaves) is filled with silence so that every later sample keeps its place.

export interface Arrival {
  /** Samples of the chunk that were already held and were dropped. */
  dropped: number;
  /** Samples of silence put in before the chunk, where a stretch never came. */
  filled: number;
}

export class SampleStream {
  private data: Int16Array;
  /** Offset in `data` of the sample at index `base`. */
  private offset = 0;
  /** Index of the first sample held. */
  private base: number;
  /** Index of the next sample expected. */
  private next: number;

  constructor(from: number, capacity = 1 << 16) {
    this.base = from;
    this.next = from;
    this.data = new Int16Array(capacity);
  }

  /** The index the next chunk should begin at. */
  get expected(): number {
    return this.next;
  }

  /** The first index held (everything before it is used up). */
  get first(): number {
    return this.base;
  }

  /** Takes a chunk whose first sample has index `at`. */
  push(at: number, samples: Int16Array): Arrival {
    let dropped = 0;
    let filled = 0;
    if (at < this.next) {
      dropped = Math.min(samples.length, this.next - at);
      samples = samples.subarray(dropped);
      at += dropped;
    }
    if (samples.length === 0) return { dropped, filled };
    if (at > this.next) {
      filled = at - this.next;
      this.fillTo(at);
    }
    this.append(samples);
    return { dropped, filled };
  }

  /** Silence up to index `index` (exclusive), as if it had come: what comes for it later is dropped. */
  fillTo(index: number): void {
    if (index <= this.next) return;
    this.append(new Int16Array(index - this.next));
  }

  /** Sample `index`; 0 outside what is held. */
  at(index: number): number {
    if (index < this.base || index >= this.next) return 0;
    return this.data[this.offset + index - this.base];
  }

  /** `count` samples from index `from` into `into` (silence where nothing is held). */
  read(from: number, into: Int16Array): void {
    into.fill(0);
    const start = Math.max(from, this.base);
    const end = Math.min(from + into.length, this.next);
    if (end <= start) return;
    into.set(this.data.subarray(this.offset + start - this.base, this.offset + end - this.base), start - from);
  }

  /** Lets every sample before `index` go. */
  release(index: number): void {
    const until = Math.min(index, this.next);
    if (until <= this.base) return;
    this.offset += until - this.base;
    this.base = until;
  }

  private append(samples: Int16Array): void {
    const held = this.next - this.base;
    if (this.offset + held + samples.length > this.data.length) {
      // What is held moves to the front, into a larger array when it would not fit.
      const needed = held + samples.length;
      if (needed > this.data.length) {
        const data = new Int16Array(Math.max(2 * this.data.length, needed));
        data.set(this.data.subarray(this.offset, this.offset + held));
        this.data = data;
      } else {
        this.data.copyWithin(0, this.offset, this.offset + held);
      }
      this.offset = 0;
    }
    this.data.set(samples, this.offset + held);
    this.next += samples.length;
  }
}
