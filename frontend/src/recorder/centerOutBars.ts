// A spectrum reduced to a few bars for the pill: the lowest band in the middle, higher bands
// alternating outward, each outer bar blended half with the middle one so the bars move together.

export function centerOutBars(levels: readonly number[], count: number): number[] {
  if (count <= 0) return [];
  if (levels.length === 0) return new Array<number>(count).fill(0);

  const size = levels.length / count;
  const buckets: number[] = [];
  for (let i = 0; i < count; i++) {
    const from = Math.floor(i * size);
    const to = Math.max(Math.floor((i + 1) * size), from + 1);
    let sum = 0;
    let n = 0;
    for (let j = from; j < to && j < levels.length; j++) {
      sum += levels[j];
      n += 1;
    }
    buckets.push(n === 0 ? 0 : sum / n);
  }

  const mid = Math.floor(count / 2);
  const bars = new Array<number>(count).fill(0);
  bars[mid] = buckets[0];
  let left = mid - 1;
  let right = mid + 1;
  for (let i = 1; i < count; i++) {
    if ((i % 2 === 1 && left >= 0) || right >= count) bars[left--] = buckets[i];
    else bars[right++] = buckets[i];
  }
  return bars.map((value, position) => (position === mid ? value : 0.5 * value + 0.5 * bars[mid]));
}

/** The pill's three bars: the first 20 levels, lowest band in the middle. */
export function pillBars(levels: readonly number[]): number[] {
  return centerOutBars(levels.slice(0, 20), 3);
}
