import { describe, expect, it } from 'vitest';
import { highlightParts, queryShowsHome, resultMetaLine, resultSnippet } from '@/lib/searchHighlight';

// "[x]" marks a highlighted piece.
const marked = (text: string, query: string) =>
  highlightParts(text, query)
    .map((p) => (p.match ? `[${p.text}]` : p.text))
    .join('');

describe('highlightParts', () => {
  it.each([
    ['both occurrences keep the text’s own capitals', 'Planning plan', 'Plan', '[Plan]ning [plan]'],
    ['occurrences do not overlap', 'aaaa', 'aaa', '[aaa]a'],
    ['back-to-back occurrences', 'abab', 'ab', '[ab][ab]'],
    ['the query is trimmed', 'Weekly sync', '  sync ', 'Weekly [sync]'],
    ['an empty query leaves the text plain', 'Weekly sync', '   ', 'Weekly sync'],
    ['no occurrence', 'Weekly sync', 'plan', 'Weekly sync'],
    ['pattern characters are plain text', 'Cost (Q1) .* review', '(q1) .*', 'Cost [(Q1) .*] review'],
    ['a pattern that would match everything', 'abc', '.*', 'abc'],
    ['markup in the text stays text', '<img src=x onerror=alert(1)> plan', '<img', '[<img] src=x onerror=alert(1)> plan'],
    ['lower-casing that grows the text keeps the pieces aligned', 'İstanbul plan', 'plan', 'İstanbul [plan]'],
    ['a match after a growing letter', 'İİ plan İ', 'plan', 'İİ [plan] İ'],
    ['characters outside the basic plane', '🎙️ Demo day', 'demo', '🎙️ [Demo] day'],
  ])('%s', (_name, text, query, expected) => expect(marked(text, query)).toBe(expected));

  it('gives the text back whole, piece by piece', () => {
    const text = 'Plan the planning of plans';
    expect(
      highlightParts(text, 'plan')
        .map((p) => p.text)
        .join(''),
    ).toBe(text);
  });

  it('copes with very long hostile input', () => {
    const text = 'a'.repeat(100_000);
    const pieces = highlightParts(text, 'a'.repeat(3));
    expect(pieces.filter((p) => p.match)).toHaveLength(33_333);
    expect(pieces.map((p) => p.text).join('')).toBe(text);
  });
});

describe('queryShowsHome', () => {
  it.each([
    ['h', true],
    ['ho', true],
    ['HOME', true],
    [' go home now ', true],
    ['homework', true],
    ['hoe', false],
    ['', false],
    ['   ', false],
  ])('%j → %s', (query, shows) => expect(queryShowsHome(query)).toBe(shows));
});

describe('result texts', () => {
  process.env.TZ = 'UTC';
  it.each([
    ['duration in seconds', { timestamp: '2025-01-06T09:05:00Z', durationSeconds: 1800 }, 'Jan 6 at 9:05 AM • 30min'],
    ['from start and end', { timestamp: '2025-01-06T09:05:00Z', endTimestamp: '2025-01-06T09:50:00Z' }, 'Jan 6 at 9:05 AM • 45min'],
    ['an end before the start gives no minutes', { timestamp: '2025-01-06T09:05:00Z', endTimestamp: '2025-01-06T09:00:00Z' }, 'Jan 6 at 9:05 AM'],
    ['a short recording is at least a minute', { timestamp: '2025-01-06T09:05:00Z', durationSeconds: 5 }, 'Jan 6 at 9:05 AM • 1min'],
    ['an unreadable start is shown raw', { timestamp: 'yesterday', durationSeconds: 120 }, 'yesterday • 2min'],
  ])('%s', (_name, item, line) => expect(resultMetaLine(item).replace(/\s/g, ' ')).toBe(line));

  it.each([
    [{ snippet: '  the plan  ', matchedText: 'other' }, 'the plan'],
    [{ matchedText: ' matched ' }, 'matched'],
    [{}, ''],
  ])('snippet of %j', (item, text) => expect(resultSnippet(item)).toBe(text));
});
