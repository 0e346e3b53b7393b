#!/usr/bin/env node
// Holds the README to a newcomer's length and keeps the way from it to docs/ unbroken: the
// README has at most 100 lines, every relative link of the README and of docs/*.md names a
// file that exists, every `docs/NAME.md` that their text names in backticks exists, and every
// page of docs/ is linked from the README.
//
//   node tools/docs-check/check.mjs [root]   (default: the current folder)
// prints one "file:line: ..." line per problem and exits 1 when there is any.
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const kReadmeMostLines = 100;

// The text with fenced code blocks and inline code spans blanked out (newlines kept), so that
// a link written as an example is not taken for one.
function withoutCode(text) {
  let inFence = false;
  return text
    .split('\n')
    .map((line) => {
      if (/^\s*(```|~~~)/.test(line)) {
        inFence = !inFence;
        return '';
      }
      return inFence ? '' : line.replace(/`[^`]*`/g, (span) => ' '.repeat(span.length));
    })
    .join('\n');
}

function decoded(target) {
  try {
    return decodeURIComponent(target);
  } catch {
    return target; // a stray % is part of the name
  }
}

// Each relative link target of a Markdown text, without its #fragment: {line, target}.
export function relativeLinks(text) {
  const links = [];
  withoutCode(text)
    .split('\n')
    .forEach((line, index) => {
      for (const match of line.matchAll(/\]\(\s*<?([^)\s>]+)>?(?:\s+"[^"]*")?\s*\)/g)) {
        const target = match[1];
        if (/^[a-z][a-z0-9+.-]*:/i.test(target) || target.startsWith('#')) continue;
        links.push({ line: index + 1, target: decoded(target.split('#')[0]) });
      }
    });
  return links;
}

// Each `docs/NAME.md` the text names in backticks: {line, target}.
export function namedPages(text) {
  const pages = [];
  text.split('\n').forEach((line, index) => {
    for (const match of line.matchAll(/`(docs\/[\w.-]+\.md)`/g)) pages.push({ line: index + 1, target: match[1] });
  });
  return pages;
}

// The problems of the tree at `root`, one line each.
export function docsProblems(root) {
  const problems = [];
  const readmePath = path.join(root, 'README.md');
  if (!existsSync(readmePath)) return ['README.md: missing'];
  const readme = readFileSync(readmePath, 'utf8');
  const lineCount = readme.split('\n').length - (readme.endsWith('\n') ? 1 : 0);
  if (lineCount > kReadmeMostLines) {
    problems.push(`README.md: ${lineCount} lines, more than ${kReadmeMostLines}: the detail belongs in docs/`);
  }
  const docsDir = path.join(root, 'docs');
  const pages = existsSync(docsDir) ? readdirSync(docsDir).filter((name) => name.endsWith('.md')).sort() : [];
  const files = [{ name: 'README.md', text: readme }];
  for (const page of pages) files.push({ name: `docs/${page}`, text: readFileSync(path.join(docsDir, page), 'utf8') });
  for (const { name, text } of files) {
    for (const { line, target } of relativeLinks(text)) {
      if (target && !existsSync(path.resolve(root, path.dirname(name), target))) {
        problems.push(`${name}:${line}: links to ${target}, which does not exist`);
      }
    }
    for (const { line, target } of namedPages(text)) {
      if (!existsSync(path.join(root, target))) problems.push(`${name}:${line}: names ${target}, which does not exist`);
    }
  }
  const linked = new Set(relativeLinks(readme).map(({ target }) => path.normalize(target)));
  for (const page of pages) {
    if (!linked.has(path.normalize(`docs/${page}`))) problems.push(`docs/${page}: not linked from README.md`);
  }
  return problems;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const problems = docsProblems(process.argv[2] ?? '.');
  for (const problem of problems) console.log(problem);
  if (problems.length > 0) console.log(`docs check: ${problems.length} problem(s)`);
  process.exit(problems.length === 0 ? 0 : 1);
}
