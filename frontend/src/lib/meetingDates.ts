// The dates the backends derive: the cloud list's window and a new recording's default title.
import { parseTime } from '@/lib/meetingStatus';

/** Local calendar dates seven days before and after `now`, as YYYY-MM-DD. */
export function meetingWindowDates(now: Date = new Date()): { startDate: string; endDate: string } {
  const day = (offset: number) => {
    const date = new Date(now.getFullYear(), now.getMonth(), now.getDate() + offset);
    const pad = (n: number) => String(n).padStart(2, '0');
    return `${String(date.getFullYear()).padStart(4, '0')}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;
  };
  return { startDate: day(-7), endDate: day(7) };
}

const weekdays = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];
const months = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

/** "Wed May 1 @ 10:05AM" in local time ("@ 2PM" on the hour); "Recording {text}" when unreadable. */
export function defaultRecordingTitle(start: string): string {
  const ms = parseTime(start);
  if (ms === null) return `Recording ${start}`;
  const date = new Date(ms);
  const hours = date.getHours();
  const minutes = date.getMinutes();
  const hour12 = hours % 12 === 0 ? 12 : hours % 12;
  const suffix = hours < 12 ? 'AM' : 'PM';
  const time = minutes === 0 ? `${hour12}${suffix}` : `${hour12}:${String(minutes).padStart(2, '0')}${suffix}`;
  return `${weekdays[date.getDay()]} ${months[date.getMonth()]} ${date.getDate()} @ ${time}`;
}
