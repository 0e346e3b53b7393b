// Texts of the library's up-next card.
import { clockText, type DatedItem } from '@/lib/libraryDates';
import { parseTime } from '@/lib/useBackend';

/** "1hr 30min", "2hr", "20min"; null when the item gives no length. */
export function durationText(item: DatedItem): string | null {
  let minutes: number | null = null;
  if (typeof item.durationSeconds === 'number' && Number.isFinite(item.durationSeconds)) {
    minutes = Math.max(1, Math.round(item.durationSeconds / 60));
  } else if (item.endTimestamp) {
    const span = (parseTime(item.endTimestamp) ?? NaN) - (parseTime(item.timestamp) ?? NaN);
    if (Number.isFinite(span) && span > 0) minutes = Math.max(1, Math.round(span / 60000));
  }
  if (minutes === null) return null;
  const h = Math.floor(minutes / 60);
  const r = minutes % 60;
  if (h > 0 && r > 0) return `${h}hr ${r}min`;
  if (h > 0) return `${h}hr`;
  return `${minutes}min`;
}

export function rowSubText(item: DatedItem): string {
  const duration = durationText(item);
  return duration ? `${clockText(item.timestamp)} • ${duration}` : clockText(item.timestamp);
}

/** Up to two initials of the name, else of the e-mail; "?" when neither gives any. */
export function initialsOf(name: unknown, email: unknown): string {
  const source = typeof name === 'string' && name.trim() !== '' ? name : typeof email === 'string' ? email : '';
  const initials = source
    .split(/\s+/)
    .filter((part) => part !== '')
    .map((part) => [...part][0])
    .join('')
    .toUpperCase()
    .slice(0, 2);
  return initials === '' ? '?' : initials;
}

/** "Monday January 6 9:05AM" in the web view's locale. */
export function greetingText(now: Date): string {
  const weekday = now.toLocaleDateString(undefined, { weekday: 'long' });
  const month = now.toLocaleDateString(undefined, { month: 'long' });
  const time = now.toLocaleTimeString(undefined, { hour: 'numeric', minute: '2-digit' }).replace(/\s+/g, '');
  return `${weekday} ${month} ${now.getDate()} ${time}`;
}
