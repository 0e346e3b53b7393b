// Texts of the library's search palette: highlighted matches, the result's meta line and snippet.
// Matching is plain text (never a pattern), so any query the user types is taken literally, and
// the pieces are rendered as text, never as markup.
import { parseTime } from '@/lib/useBackend';

export interface TextPiece {
  text: string;
  match: boolean;
}

// The lower-cased text with, for each of its code units, the index in the original it came
// from. Lower-casing can change a text's length ("İ" becomes two code units), so positions
// found in the lower-cased text are mapped back instead of being used on the original.
function foldWithMap(text: string): { folded: string; origin: number[] } {
  let folded = '';
  const origin: number[] = [];
  let index = 0;
  for (const char of text) {
    const lower = char.toLowerCase();
    folded += lower;
    for (let i = 0; i < lower.length; i += 1) origin.push(index);
    index += char.length;
  }
  origin.push(index);
  return { folded, origin };
}

/** Every occurrence of the trimmed query, left to right and without overlap, case-insensitively. */
export function highlightParts(text: string, query: string): TextPiece[] {
  const needle = query.trim().toLowerCase();
  if (needle === '' || text === '') return text === '' ? [] : [{ text, match: false }];
  const { folded, origin } = foldWithMap(text);
  const pieces: TextPiece[] = [];
  let plainFrom = 0;
  let searchFrom = 0;
  for (;;) {
    const found = folded.indexOf(needle, searchFrom);
    if (found < 0) break;
    const start = origin[found];
    const end = origin[found + needle.length];
    if (start > plainFrom) pieces.push({ text: text.slice(plainFrom, start), match: false });
    if (end > start) pieces.push({ text: text.slice(start, end), match: true });
    plainFrom = Math.max(plainFrom, end);
    searchFrom = found + needle.length;
  }
  if (plainFrom < text.length) pieces.push({ text: text.slice(plainFrom), match: false });
  return pieces;
}

export interface SearchResultFields {
  timestamp?: string;
  endTimestamp?: string;
  durationSeconds?: number;
  snippet?: string;
  matchedText?: string;
}

function resultMinutes(item: SearchResultFields): number | null {
  if (typeof item.durationSeconds === 'number' && Number.isFinite(item.durationSeconds)) {
    return Math.max(1, Math.round(item.durationSeconds / 60));
  }
  const start = parseTime(item.timestamp);
  const end = parseTime(item.endTimestamp);
  if (start === null || end === null || end <= start) return null;
  return Math.max(1, Math.round((end - start) / 60000));
}

/** "Jan 6 at 9:05 AM • 30min"; the raw timestamp when it does not parse. */
export function resultMetaLine(item: SearchResultFields): string {
  const start = parseTime(item.timestamp);
  let text = item.timestamp ?? '';
  if (start !== null) {
    const date = new Date(start);
    const day = date.toLocaleDateString(undefined, { month: 'short', day: 'numeric' });
    const time = date.toLocaleTimeString(undefined, { hour: 'numeric', minute: '2-digit' });
    text = `${day} at ${time}`;
  }
  const minutes = resultMinutes(item);
  return minutes === null ? text : `${text} • ${minutes}min`;
}

export function resultSnippet(item: SearchResultFields): string {
  const value = item.snippet || item.matchedText || '';
  return typeof value === 'string' ? value.trim() : '';
}

/** The query asks for the "Home" row: a beginning of "home", or a text containing it. */
export function queryShowsHome(query: string): boolean {
  const q = query.trim().toLowerCase();
  return q !== '' && ('home'.startsWith(q) || q.includes('home'));
}
