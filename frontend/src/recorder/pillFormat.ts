// What the pill shows: the elapsed time and the height of a level bar.

/** mm:ss, minutes not wrapped at an hour (3,725 s reads 62:05). */
export function formatTimer(seconds: number): string {
  const whole = Math.max(0, Math.floor(seconds));
  const pad = (n: number) => String(n).padStart(2, '0');
  return `${pad(Math.floor(whole / 60))}:${pad(whole % 60)}`;
}

/** A bar's height in percent of the bar row: the square root lifts quiet sound, 12 % at least. */
export function barHeightPercent(value: number): number {
  return Math.max(12, Math.min(100, Math.sqrt(Math.max(0, value)) * 150));
}

/** The height of the pill's bar row in CSS pixels. */
export const barRowPixels = 18;

/**
 * A bar's scale of its row: its height rounded to whole pixels, never below the 12 % floor. A
 * level change that moves no bar by a pixel then changes nothing on screen, and the pill is not
 * drawn again for it.
 */
export function barScale(value: number): number {
  const percent = barHeightPercent(value);
  return Math.max(12 / 100, Math.round((percent / 100) * barRowPixels) / barRowPixels);
}
