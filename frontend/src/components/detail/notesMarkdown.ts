// The personal note's Markdown and the editor's document (TipTap's JSON form) in both directions.
// Reading accepts common Markdown with task lists, strike-through (~~) and underline (++); raw
// HTML is never interpreted, it stays text. Writing produces one fixed form, so a note read and
// written again comes back unchanged once it is in that form.
import MarkdownIt from 'markdown-it';
import type { Token } from 'markdown-it';
import ins from 'markdown-it-ins';
import type { JSONContent } from '@tiptap/core';

type Mark = NonNullable<JSONContent['marks']>[number];

const reader = new MarkdownIt('commonmark', { html: false, linkify: false, typographer: false }).enable('strikethrough').use(ins);

// ---------------------------------------------------------------- reading

const taskPrefix = /^\[([ xX])\](?:\s+|$)/;

interface Cursor {
  tokens: Token[];
  at: number;
}

function inlineContent(children: Token[] | null): JSONContent[] {
  const out: JSONContent[] = [];
  const marks: Mark[] = [];
  const push = (text: string, extra: Mark[] = []) => {
    if (text === '') return;
    const all = [...marks, ...extra];
    const node: JSONContent = { type: 'text', text };
    if (all.length > 0) node.marks = all.map((mark) => ({ ...mark }));
    out.push(node);
  };
  const open = (type: string, attrs?: Record<string, unknown>) => marks.push(attrs ? { type, attrs } : { type });
  const close = (type: string) => {
    const index = marks.map((m) => m.type).lastIndexOf(type);
    if (index >= 0) marks.splice(index, 1);
  };
  for (const token of children ?? []) {
    switch (token.type) {
      case 'text':
        push(token.content);
        break;
      case 'softbreak':
        push(' ');
        break;
      case 'hardbreak':
        out.push({ type: 'hardBreak' });
        break;
      case 'code_inline':
        push(token.content, [{ type: 'code' }]);
        break;
      case 'strong_open':
        open('bold');
        break;
      case 'strong_close':
        close('bold');
        break;
      case 'em_open':
        open('italic');
        break;
      case 'em_close':
        close('italic');
        break;
      case 's_open':
        open('strike');
        break;
      case 's_close':
        close('strike');
        break;
      case 'ins_open':
        open('underline');
        break;
      case 'ins_close':
        close('underline');
        break;
      case 'link_open':
        open('link', { href: token.attrGet('href') ?? '', title: token.attrGet('title') ?? null });
        break;
      case 'link_close':
        close('link');
        break;
      case 'image':
        // The editor has no pictures: keep the address as a link with the picture's text.
        push(token.content || String(token.attrGet('src') ?? ''), [
          { type: 'link', attrs: { href: String(token.attrGet('src') ?? ''), title: null } },
        ]);
        break;
      default:
        push(token.content);
    }
  }
  return out;
}

function paragraph(content: JSONContent[]): JSONContent {
  // "&nbsp;" alone is how an empty paragraph after another empty one is written.
  if (content.length === 1 && content[0].type === 'text' && !content[0].marks && content[0].text === '\u00a0') {
    return { type: 'paragraph' };
  }
  return content.length > 0 ? { type: 'paragraph', content } : { type: 'paragraph' };
}

/** Reads blocks until the closing token of type `until` (or the end); leaves the cursor after it. */
function blocks(cursor: Cursor, until: string | null, topLevel = false): JSONContent[] {
  const out: JSONContent[] = [];
  let lastEnd: number | null = topLevel ? 0 : null;
  while (cursor.at < cursor.tokens.length) {
    const token = cursor.tokens[cursor.at];
    if (until !== null && token.type === until) {
      cursor.at++;
      return out;
    }
    if (topLevel && token.map && lastEnd !== null) {
      // Empty paragraphs are written as nothing between the blank lines that separate blocks:
      // every two extra lines stand for one.
      const gap = token.map[0] - lastEnd - (out.length === 0 ? 0 : 1);
      for (let i = 0; i < Math.floor(gap / 2); i++) out.push({ type: 'paragraph' });
    }
    const block = oneBlock(cursor);
    if (Array.isArray(block)) out.push(...block);
    else if (block) out.push(block);
    if (topLevel && token.map) lastEnd = token.map[1];
  }
  return out;
}

function oneBlock(cursor: Cursor): JSONContent | JSONContent[] | null {
  const token = cursor.tokens[cursor.at++];
  switch (token.type) {
    case 'paragraph_open': {
      const inline = cursor.tokens[cursor.at];
      const content = inline?.type === 'inline' ? inlineContent(inline.children) : [];
      if (inline?.type === 'inline') cursor.at++;
      cursor.at++; // paragraph_close
      return paragraph(content);
    }
    case 'heading_open': {
      const inline = cursor.tokens[cursor.at++];
      cursor.at++;
      const content = inlineContent(inline.children);
      const node: JSONContent = { type: 'heading', attrs: { level: Number(token.tag.slice(1)) } };
      if (content.length > 0) node.content = content;
      return node;
    }
    case 'blockquote_open': {
      const content = blocks(cursor, 'blockquote_close');
      return { type: 'blockquote', content: content.length > 0 ? content : [{ type: 'paragraph' }] };
    }
    case 'bullet_list_open':
      return list(cursor, 'bullet_list_close', 'bulletList');
    case 'ordered_list_open': {
      const node = list(cursor, 'ordered_list_close', 'orderedList') as JSONContent;
      node.attrs = { start: Number(token.attrGet('start') ?? 1), type: null };
      return node;
    }
    case 'fence':
    case 'code_block': {
      const text = token.content.replace(/\n$/, '');
      const language = token.info.trim().split(/\s+/)[0] || null;
      const node: JSONContent = { type: 'codeBlock', attrs: { language } };
      if (text !== '') node.content = [{ type: 'text', text }];
      return node;
    }
    case 'hr':
      return { type: 'horizontalRule' };
    default:
      return null;
  }
}

function list(cursor: Cursor, until: string, type: 'bulletList' | 'orderedList'): JSONContent | JSONContent[] {
  const items: JSONContent[] = [];
  let loose = false;
  while (cursor.at < cursor.tokens.length && cursor.tokens[cursor.at].type !== until) {
    cursor.at++; // list_item_open
    const first = cursor.tokens[cursor.at];
    if (first?.type === 'paragraph_open' && !first.hidden) loose = true;
    const content = blocks(cursor, 'list_item_close');
    items.push({ type: 'listItem', content: content[0]?.type === 'paragraph' ? content : [{ type: 'paragraph' }, ...content] });
  }
  cursor.at++;
  if (type !== 'bulletList' || items.length === 0) return { type, content: items };
  if (items.every(isTaskItem)) return { type: 'taskList', content: items.map(toTaskItem) };
  // Lists of both kinds next to each other are written one blank line apart, which reads back as
  // one loose list: its runs of task items and of plain items are the lists again. (A tight list
  // that mixes them is a bullet list whose brackets are text.)
  if (!loose || !items.some(isTaskItem)) return { type, content: items };
  const runs: JSONContent[] = [];
  for (const item of items) {
    const kind = isTaskItem(item) ? 'taskList' : 'bulletList';
    const last = runs[runs.length - 1];
    const node = kind === 'taskList' ? toTaskItem(item) : item;
    if (last?.type === kind) last.content!.push(node);
    else runs.push({ type: kind, content: [node] });
  }
  return runs;
}

function firstText(item: JSONContent): JSONContent | undefined {
  const first = item.content?.[0]?.content?.[0];
  return first?.type === 'text' && !first.marks ? first : undefined;
}

const isTaskItem = (item: JSONContent) => taskPrefix.test(firstText(item)?.text ?? '');

function toTaskItem(item: JSONContent): JSONContent {
  const text = firstText(item)!;
  const match = taskPrefix.exec(text.text!)!;
  const rest = text.text!.slice(match[0].length);
  const [first, ...others] = item.content!;
  const inline = [...(rest === '' ? [] : [{ ...text, text: rest }]), ...(first.content ?? []).slice(1)];
  return {
    type: 'taskItem',
    attrs: { checked: match[1] !== ' ' },
    content: [paragraph(inline), ...others],
  };
}

/** The editor document for a Markdown text. */
export function markdownToDoc(markdown: string): JSONContent {
  const tokens = reader.parse(markdown.replace(/\r\n?/g, '\n'), {});
  const content = blocks({ tokens, at: 0 }, null, true);
  return { type: 'doc', content: content.length > 0 ? content : [{ type: 'paragraph' }] };
}

// ---------------------------------------------------------------- writing

// Outer marks first when two start together and end together.
const markRank: Record<string, number> = { link: 0, bold: 1, italic: 2, strike: 3, underline: 4, code: 5 };

const markOpen = (mark: Mark) => ({ bold: '**', italic: '*', strike: '~~', underline: '++', link: '[' })[mark.type] ?? '';

function markClose(mark: Mark): string {
  if (mark.type !== 'link') return markOpen(mark);
  const href = String(mark.attrs?.href ?? '');
  const target = /[\s<>]/.test(href) || !balancedParens(href) ? `<${href.replace(/[<>]/g, encodeURIComponent)}>` : href;
  const title = mark.attrs?.title ? ` "${String(mark.attrs.title).replace(/["\\]/g, '\\$&')}"` : '';
  return `](${target}${title})`;
}

function balancedParens(text: string): boolean {
  let depth = 0;
  for (const ch of text) {
    if (ch === '(') depth++;
    else if (ch === ')' && --depth < 0) return false;
  }
  return depth === 0;
}

const sameMark = (a: Mark, b: Mark) => a.type === b.type && JSON.stringify(a.attrs ?? {}) === JSON.stringify(b.attrs ?? {});

/** Text escaped so that reading it back gives the same characters and no markup. */
function escapeText(text: string): string {
  return text
    .replace(/[\\`*_[\]]/g, '\\$&')
    .replace(/~~/g, '\\~\\~')
    .replace(/\+\+/g, '\\+\\+')
    .replace(/&(?=#?[A-Za-z0-9]+;)/g, '\\&')
    .replace(/<(?=[A-Za-z][A-Za-z0-9+.-]{1,31}:[^\s<>]*>|[^\s<>@]+@[^\s<>@]+>)/g, '\\<');
}

/** Escapes what would start a block when it stands at the start of a line. */
function escapeLineStart(line: string): string {
  return line
    .replace(/^(\s*)(#{1,6})(?=\s|$)/, '$1\\$2')
    .replace(/^(\s*)([-+])(?=\s|$)/, '$1\\$2')
    .replace(/^(\s*)>/, '$1\\>')
    .replace(/^(\s*)(\d+)([.)])(?=\s|$)/, '$1$2\\$3')
    .replace(/^(\s*)(=+|-+)\s*$/, (_, space: string, run: string) => `${space}\\${run}`);
}

function codeSpan(text: string): string {
  const longest = Math.max(0, ...(text.match(/`+/g) ?? []).map((run) => run.length));
  const fence = '`'.repeat(longest + 1);
  const pad = text.startsWith('`') || text.endsWith('`') || (/^ .* $/.test(text) && text.trim() !== '') ? ' ' : '';
  return `${fence}${pad}${text}${pad}${fence}`;
}

/** Inline content as lines (a hard break ends a line with two spaces). */
function inlineLines(content: JSONContent[] | undefined, escapeStarts = true): string[] {
  const nodes = content ?? [];
  let out = '';
  const active: Mark[] = [];
  const closeTo = (depth: number) => {
    while (active.length > depth) out += markClose(active.pop()!);
  };
  const runLength = (from: number, mark: Mark) => {
    let n = from;
    while (n < nodes.length && (nodes[n].marks ?? []).some((m) => sameMark(m, mark))) n++;
    return n - from;
  };
  nodes.forEach((node, index) => {
    const marks = (node.marks ?? []).filter((m) => m.type !== 'code');
    let keep = 0;
    while (keep < active.length && marks.some((m) => sameMark(m, active[keep]))) keep++;
    closeTo(keep);
    if (node.type === 'hardBreak') {
      out += '  \n';
      return;
    }
    let text = node.text ?? '';
    const opening = marks
      .filter((m) => !active.some((a) => sameMark(a, m)))
      .sort((a, b) => runLength(index, b) - runLength(index, a) || markRank[a.type] - markRank[b.type]);
    if (opening.length > 0) {
      // Emphasis cannot start with white space: move it in front of the opening marks.
      const lead = /^\s+/.exec(text)?.[0] ?? '';
      out += lead;
      text = text.slice(lead.length);
    }
    for (const mark of opening) {
      out += markOpen(mark);
      active.push(mark);
    }
    const isCode = (node.marks ?? []).some((m) => m.type === 'code');
    const next = nodes[index + 1];
    const closesAfter = active.length > 0 && active.some((a) => !(next?.marks ?? []).some((m) => sameMark(m, a)));
    const trail = closesAfter && !isCode ? (/\s+$/.exec(text)?.[0] ?? '') : '';
    const body = text.slice(0, text.length - trail.length);
    out += isCode ? codeSpan(body) : escapeText(body);
    if (trail) {
      let depth = active.length;
      while (depth > 0 && !(next?.marks ?? []).some((m) => sameMark(m, active[depth - 1]))) depth--;
      closeTo(depth);
      out += trail;
    }
  });
  closeTo(0);
  const lines = out.split('\n');
  return escapeStarts ? lines.map(escapeLineStart) : lines;
}

const indent = (lines: string[], first: string, rest: string) => lines.map((line, i) => (line === '' ? '' : (i === 0 ? first : rest) + line));

function listItemLines(item: JSONContent, marker: string): string[] {
  const lines = blockSequence(item.content ?? [], true);
  if (lines.length === 0) return [marker.trimEnd()];
  const first = indent(lines, marker, ' '.repeat(marker.length));
  if (lines[0] === '') first[0] = marker.trimEnd();
  return first;
}

function blockLines(node: JSONContent): string[] {
  switch (node.type) {
    case 'paragraph':
      return inlineLines(node.content);
    case 'heading': {
      const text = inlineLines(node.content, false).join(' ').replace(/ {2} /g, ' ');
      return [`${'#'.repeat(Number(node.attrs?.level ?? 2))} ${text}`.trimEnd()];
    }
    case 'blockquote':
      return blockSequence(node.content ?? [], false).map((line) => (line === '' ? '>' : `> ${line}`));
    case 'codeBlock': {
      const text = (node.content ?? []).map((t) => t.text ?? '').join('');
      const longest = Math.max(2, ...(text.match(/^`{3,}/gm) ?? []).map((run) => run.length));
      const fence = '`'.repeat(longest + 1);
      return [`${fence}${node.attrs?.language ?? ''}`, ...(text === '' ? [] : text.split('\n')), fence];
    }
    case 'bulletList':
      return (node.content ?? []).flatMap((item) => listItemLines(item, '- '));
    case 'orderedList': {
      const start = Number(node.attrs?.start ?? 1);
      return (node.content ?? []).flatMap((item, i) => listItemLines(item, `${start + i}. `));
    }
    case 'taskList':
      return (node.content ?? []).flatMap((item) => {
        const box = item.attrs?.checked ? '[x]' : '[ ]';
        const lines = listItemLines(item, '- ');
        lines[0] = lines[0] === '-' ? `- ${box}` : `- ${box} ${lines[0].slice(2)}`;
        return lines;
      });
    case 'horizontalRule':
      return ['---'];
    default:
      return inlineLines(node.content);
  }
}

const isEmptyParagraph = (node: JSONContent | undefined) => node?.type === 'paragraph' && (node.content ?? []).length === 0;

const isList = (node: JSONContent) => ['bulletList', 'orderedList', 'taskList'].includes(node.type ?? '');

/** Blocks separated by one blank line; inside a list item a nested list follows its text directly. */
function blockSequence(nodes: JSONContent[], inItem: boolean): string[] {
  const out: string[] = [];
  nodes.forEach((node, i) => {
    if (i > 0 && !(inItem && isList(node))) out.push('');
    if (isEmptyParagraph(node)) {
      out.push(i > 0 && isEmptyParagraph(nodes[i - 1]) ? '&nbsp;' : '');
      return;
    }
    out.push(...blockLines(node));
  });
  return out;
}

/** The Markdown for an editor document. The empty paragraphs that end a document are left out. */
export function docToMarkdown(doc: JSONContent): string {
  const content = [...(doc.content ?? [])];
  while (content.length > 0 && isEmptyParagraph(content[content.length - 1])) content.pop();
  return blockSequence(content, false).join('\n');
}
