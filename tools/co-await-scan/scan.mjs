#!/usr/bin/env node
// Refuses a braced value inside a `co_await` expression of the C++ sources:
// `co_await f(x, {...})`, `co_await f(Args{...})`. g++ 12 destroys such a temporary twice
// when the coroutine resumes, which crashes far from the cause; naming the value first
// (`Args args{...}; co_await f(x, args);`) avoids it. A lambda's body is not a braced value.
//
//   node tools/co-await-scan/scan.mjs [folder...]   (default: src tools tests)
// prints one "file:line: ..." line per finding and exits 1 when there is any.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

// The text with comments, string and character literals blanked out (newlines kept, so
// offsets still give line numbers).
export function blankLiterals(text) {
  const out = text.split('');
  const blank = (from, to) => {
    for (let k = from; k < to; k++) if (out[k] !== '\n') out[k] = ' ';
  };
  let i = 0;
  while (i < text.length) {
    const two = text.slice(i, i + 2);
    if (two === '//') {
      const end = text.indexOf('\n', i);
      const stop = end < 0 ? text.length : end;
      blank(i, stop);
      i = stop;
    } else if (two === '/*') {
      const end = text.indexOf('*/', i + 2);
      const stop = end < 0 ? text.length : end + 2;
      blank(i, stop);
      i = stop;
    } else if (/R"/.test(two) && !/[\w]/.test(text[i - 1] ?? '') || /^(u8|u|U|L)R"/.test(text.slice(i, i + 4))) {
      const open = text.indexOf('"', i);
      const paren = text.indexOf('(', open);
      const delimiter = text.slice(open + 1, paren);
      const end = text.indexOf(`)${delimiter}"`, paren);
      const stop = end < 0 ? text.length : end + delimiter.length + 2;
      blank(open, stop);
      i = stop;
    } else if (text[i] === '"' || (text[i] === "'" && !/[0-9A-Fa-f]/.test(text[i - 1] ?? ''))) {
      // A ' after a hex digit is a digit separator (1'000), not a character literal.
      const quote = text[i];
      let k = i + 1;
      while (k < text.length && text[k] !== quote && text[k] !== '\n') k += text[k] === '\\' ? 2 : 1;
      blank(i, k + 1);
      i = k + 1;
    } else {
      i++;
    }
  }
  return out.join('');
}

// The offset just past the bracket that closes the one at `open`.
function pastClosing(text, open) {
  const closer = { '(': ')', '[': ']', '{': '}' }[text[open]];
  let depth = 0;
  for (let k = open; k < text.length; k++) {
    if (text[k] === text[open]) depth++;
    else if (text[k] === closer && --depth === 0) return k + 1;
  }
  return text.length;
}

// A `[` opens a lambda (not a subscript) when what comes before it cannot be indexed.
function opensLambda(text, at) {
  let k = at - 1;
  while (k >= 0 && /\s/.test(text[k])) k--;
  return k < 0 || /[(,={;&|!?:]/.test(text[k]) || /\b(co_await|return|co_return)$/.test(text.slice(0, k + 1));
}

// The offset past a lambda whose introducer starts at `at`: captures, parameters, specifiers
// and trailing return type, body. A lambda's body is its own code, not a braced value.
function pastLambda(text, at) {
  let k = pastClosing(text, at);
  while (k < text.length && text[k] !== '{' && text[k] !== ';') {
    k = text[k] === '(' ? pastClosing(text, k) : k + 1;
  }
  return text[k] === '{' ? pastClosing(text, k) : k;
}

// Findings of one source text: [{ line, text }] for each co_await expression that holds a
// braced value (a braced argument, a temporary built with braces).
export function scanSource(source) {
  const text = blankLiterals(source);
  const findings = [];
  const pattern = /\bco_await\b/g;
  let match;
  while ((match = pattern.exec(text)) !== null) {
    let depth = 0;
    for (let k = match.index + match[0].length; k < text.length; k++) {
      const c = text[k];
      if (c === '[' && opensLambda(text, k)) {
        k = pastLambda(text, k) - 1;
      } else if (c === '(' || c === '[') {
        depth++;
      } else if (c === ')' || c === ']') {
        if (--depth < 0) break;  // the parenthesis around the expression closed
      } else if (c === ';' || (c === ',' && depth === 0)) {
        break;
      } else if (c === '{') {
        const line = text.slice(0, match.index).split('\n').length;
        findings.push({ line, text: source.split('\n')[line - 1].trim() });
        break;
      }
    }
  }
  return findings;
}

function* sourceFiles(folder) {
  for (const entry of readdirSync(folder, { withFileTypes: true })) {
    const full = path.join(folder, entry.name);
    if (entry.isDirectory()) {
      if (entry.name === 'node_modules' || entry.name.startsWith('.')) continue;
      yield* sourceFiles(full);
    } else if (/\.(cpp|cc|h|hpp)$/.test(entry.name)) {
      yield full;
    }
  }
}

function main(folders) {
  let count = 0;
  for (const folder of folders) {
    if (!statSync(folder, { throwIfNoEntry: false })?.isDirectory()) continue;
    for (const file of sourceFiles(folder)) {
      for (const finding of scanSource(readFileSync(file, 'utf8'))) {
        console.log(`${file}:${finding.line}: a braced value inside a co_await expression (name it first): ${finding.text}`);
        count++;
      }
    }
  }
  if (count > 0) console.log(`co_await scan: ${count} finding(s)`);
  return count === 0 ? 0 : 1;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const folders = process.argv.slice(2);
  process.exit(main(folders.length > 0 ? folders : ['src', 'tools', 'tests']));
}
