// Dates, labels and day groups of the library's meeting list and of its up-next card. Everything
// is in the local time zone of the web view; a time "parses" when its ISO text gives a valid time.
// Calendar days are stepped through the date's own fields (never by adding 24 hours), so the day
// before or after is right across a daylight-saving change, when a day lasts 23 or 25 hours.
import { parseTime } from '@/lib/useBackend';

/** The fields of a meeting item that labels and groups read. */
export interface DatedItem {
  id: string;
  timestamp?: string;
  endTimestamp?: string;
  durationSeconds?: number;
}

export interface MeetingGroup<T extends DatedItem = DatedItem> {
  /** A local date key (YYYY-MM-DD), "unknown", "upcoming" or "earlier". */
  key: string;
  label: string;
  items: T[];
}

const pad2 = (n: number) => String(n).padStart(2, '0');

function asMs(time: Date | number): number {
  return typeof time === 'number' ? time : time.getTime();
}

/** The local calendar date as YYYY-MM-DD. */
export function localDateKey(time: Date | number): string {
  const date = new Date(asMs(time));
  return `${String(date.getFullYear()).padStart(4, '0')}-${pad2(date.getMonth() + 1)}-${pad2(date.getDate())}`;
}

// Noon of the key's day: a local midnight does not exist on some daylight-saving changes.
function dateOfKey(key: string): Date | null {
  const match = /^(\d{4})-(\d{2})-(\d{2})$/.exec(key);
  if (!match) return null;
  return new Date(Number(match[1]), Number(match[2]) - 1, Number(match[3]), 12);
}

function shiftedDayKey(now: Date | number, days: number): string {
  const date = new Date(asMs(now));
  return localDateKey(new Date(date.getFullYear(), date.getMonth(), date.getDate() + days, 12));
}

export const startTime = (item: DatedItem): number | null => parseTime(item.timestamp);

/** The end when it is present and parses, else the start. */
export function meetingEndTime(item: DatedItem): number | null {
  return parseTime(item.endTimestamp) ?? startTime(item);
}

export function isMeetingInProgress(item: DatedItem, now: Date | number): boolean {
  const start = startTime(item);
  const end = parseTime(item.endTimestamp);
  if (start === null || end === null) return false;
  const at = asMs(now);
  return start <= at && at < end;
}

/** "Now", "in 5min", "in 2h", "in 1d" or the empty text. */
export function relativeStartLabel(item: DatedItem, now: Date | number): string {
  const start = startTime(item);
  if (start === null) return '';
  const at = asMs(now);
  if (start <= at) return isMeetingInProgress(item, at) ? 'Now' : '';
  const minutes = Math.round((start - at) / 60000);
  if (minutes < 60) return `in ${Math.max(1, minutes)}min`;
  const hours = Math.round(minutes / 60);
  if (hours < 24) return `in ${hours}h`;
  return `in ${Math.round(hours / 24)}d`;
}

const relativeDayNames: [number, string][] = [
  [0, 'TODAY'],
  [-1, 'YESTERDAY'],
  [1, 'TOMORROW'],
];

function relativeDayName(key: string, now: Date | number): string | null {
  for (const [offset, name] of relativeDayNames) if (shiftedDayKey(now, offset) === key) return name;
  return null;
}

const weekdayMonthDay: Intl.DateTimeFormatOptions = { weekday: 'short', month: 'short', day: 'numeric' };

/** TODAY, YESTERDAY, TOMORROW, else the locale's short weekday, month and day (MON, JAN 6). */
export function dayLabel(key: string, now: Date | number): string {
  return dayLabeller(now)(key);
}

/**
 * `dayLabel` for many keys of one `now`: the three named days are worked out once, and one
 * formatter serves every other day (the engine makes a formatter afresh for each
 * toLocaleDateString, which costs far more than the date it formats).
 */
function dayLabeller(now: Date | number): (key: string) => string {
  const names = new Map(relativeDayNames.map(([offset, name]) => [shiftedDayKey(now, offset), name]));
  let format: Intl.DateTimeFormat | null = null;
  return (key) => {
    const name = names.get(key);
    if (name) return name;
    const date = dateOfKey(key);
    if (!date) return key.toUpperCase();
    format ??= new Intl.DateTimeFormat(undefined, weekdayMonthDay);
    return format.format(date).toUpperCase();
  };
}

/** TODAY · JAN 6 for the three named days; any other key as `dayLabel`. */
export function dayLabelWithDate(key: string, now: Date | number): string {
  const name = relativeDayName(key, now);
  const date = dateOfKey(key);
  if (!name || !date) return dayLabel(key, now);
  return `${name} · ${date.toLocaleDateString(undefined, { month: 'short', day: 'numeric' }).toUpperCase()}`;
}

// An item with its start, parsed once: a sort that parsed in its comparison would parse each
// start some log n times.
interface Timed<T> {
  at: number;
  item: T;
}

// Array.prototype.sort is stable: equal starts keep their order.
function byStart<T>(timed: Timed<T>[]): T[] {
  return timed.sort((a, b) => a.at - b.at).map((entry) => entry.item);
}

/** The tab "meetings": one group per day up to today, newest day first, then "UNDATED". */
export function groupPastMeetings<T extends DatedItem>(items: T[], now: Date | number): MeetingGroup<T>[] {
  const today = localDateKey(now);
  const byKey = new Map<string, Timed<T>[]>();
  const undated: T[] = [];
  for (const item of items) {
    const at = startTime(item);
    if (at === null) {
      undated.push(item);
      continue;
    }
    const key = localDateKey(at);
    if (key > today) continue;
    const day = byKey.get(key);
    if (day) day.push({ at, item });
    else byKey.set(key, [{ at, item }]);
  }
  const label = dayLabeller(now);
  const keys = [...byKey.keys()].sort().reverse();
  const groups: MeetingGroup<T>[] = keys.map((key) => ({ key, label: label(key), items: byStart(byKey.get(key)!) }));
  if (undated.length > 0) groups.push({ key: 'unknown', label: 'UNDATED', items: undated });
  return groups;
}

/** The tab "today": today's items still to end ("UPCOMING"), then those over ("EARLIER"). */
export function groupTodayMeetings<T extends DatedItem>(items: T[], now: Date | number): MeetingGroup<T>[] {
  const today = localDateKey(now);
  const at = asMs(now);
  const upcoming: Timed<T>[] = [];
  const earlier: Timed<T>[] = [];
  for (const item of items) {
    const start = startTime(item);
    if (start === null || localDateKey(start) !== today) continue;
    ((meetingEndTime(item) ?? start) > at ? upcoming : earlier).push({ at: start, item });
  }
  const groups: MeetingGroup<T>[] = [];
  if (upcoming.length > 0) groups.push({ key: 'upcoming', label: 'UPCOMING', items: byStart(upcoming) });
  if (earlier.length > 0) groups.push({ key: 'earlier', label: 'EARLIER', items: byStart(earlier) });
  return groups;
}

/** The first day after today that has items, for the up-next card; null when there is none. */
export function nextDayGroup<T extends DatedItem>(items: T[], now: Date | number): MeetingGroup<T> | null {
  const today = localDateKey(now);
  let first: string | null = null;
  const dated: [string, Timed<T>][] = [];
  for (const item of items) {
    const at = startTime(item);
    if (at === null) continue;
    const key = localDateKey(at);
    if (key <= today) continue;
    dated.push([key, { at, item }]);
    if (first === null || key < first) first = key;
  }
  if (first === null) return null;
  const key = first;
  const chosen = dated.filter(([k]) => k === key).map(([, timed]) => timed);
  return { key, label: dayLabelWithDate(key, now), items: byStart(chosen) };
}

/** The locale time with numeric hour and two-digit minute; the raw text when it does not parse. */
export function clockText(timestamp: string | undefined): string {
  const ms = parseTime(timestamp);
  if (ms === null) return timestamp ?? '';
  return new Date(ms).toLocaleTimeString(undefined, { hour: 'numeric', minute: '2-digit' });
}

/** Whole minutes of a duration in seconds, at least 1; null without a duration. */
export function durationMinutes(durationSeconds: number | undefined): number | null {
  if (typeof durationSeconds !== 'number' || !Number.isFinite(durationSeconds)) return null;
  return Math.max(1, Math.round(durationSeconds / 60));
}
