// What the recorder knows of the sound it could not keep (a stretch of a stream that never came,
// samples still missing after the stop, a recording shorter than its clock) is told to the page's
// console and to the program's log: in the desktop host the console reaches no log, and these
// lines are what a report of a short recording is checked against.
import { recorder as recorderCommands, type LogLevel } from '@/lib/backendBridge';

export function logSound(level: LogLevel, message: string): void {
  console[level](message);
  // A failed write is told to the console alone: it must not become a line to write again.
  recorderCommands.logMessage(level, message).catch((failure) => console.error('Failed to write to the program log', failure));
}
