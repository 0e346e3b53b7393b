// A small, line-based Markdown renderer for release notes and meeting notes. Everything is
// escaped before any rule runs, so no HTML of the input reaches the page; the only markup in the
// output is the renderer's own. Links keep only http:, https: and mailto: addresses.

const escapes: Record<string, string> = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

function escapeHtml(text: string): string {
  return text.replace(/[&<>"']/g, (ch) => escapes[ch]);
}

// Finished code spans and links are parked behind these marks while the emphasis rules run, so an
// underscore in an address (or in target="_blank") is never read as emphasis. NUL characters of the
// input are replaced beforehand, so the marks cannot be forged.
const markOpen = '\u0000';
const markClose = '\u0001';
// eslint-disable-next-line no-control-regex -- the marks are control characters on purpose
const markPattern = /\u0000(\d+)\u0001/g;

const allowedScheme = /^(?:https?|mailto):/i;

function emphasis(text: string): string {
  return text
    .replace(/\*\*(.+?)\*\*/g, '<strong>$1</strong>')
    .replace(/__(.+?)__/g, '<strong>$1</strong>')
    .replace(/(^|[^*])\*([^*\n]+)\*/g, '$1<em>$2</em>')
    .replace(/(^|[^_])_([^_\n]+)_/g, '$1<em>$2</em>');
}

/** The inline rules over already escaped text: code, links, strong, emphasis. */
function inline(text: string): string {
  const parked: string[] = [];
  const park = (html: string) => `${markOpen}${parked.push(html) - 1}${markClose}`;
  let out = text.replace(/`([^`]+)`/g, (_, code: string) => park(`<code>${code}</code>`));
  // An address may hold one balanced pair of round brackets (…/Foo_(bar), alert(1)).
  out = out.replace(/\[([^\]]*)\]\(([^()\s]*(?:\([^()\s]*\))?[^()\s]*)\)/g, (_, label: string, href: string) => {
    // The address is escaped text already: quotes are entities and cannot end the attribute.
    if (!allowedScheme.test(href)) return label;
    return park(`<a href="${href}" target="_blank" rel="noopener noreferrer">${emphasis(label)}</a>`);
  });
  out = emphasis(out);
  // Parked pieces may hold earlier marks (a code span inside a link's text); restore until none is left.
  while (out.includes(markOpen)) {
    const restored = out.replace(markPattern, (_, index: string) => parked[Number(index)]);
    if (restored === out) break;
    out = restored;
  }
  return out;
}

type ListKind = 'ul' | 'ol' | null;

const headingLine = /^(#{1,6})\s+(.*)$/;
const quoteLine = /^&gt; ?(.*)$/;
const bulletLine = /^\s*[-*+]\s+(.*)$/;
const numberedLine = /^\s*\d+[.)]\s+(.*)$/;
const taskItem = /^\[([ xX]?)\](?:\s+(.*))?$/;

class Renderer {
  private readonly out: string[] = [];
  private list: ListKind = null;
  private paragraph: string[] = [];
  private quote: string[] = [];

  line(raw: string): void {
    const line = raw.replace(/\s+$/, '');
    let match: RegExpExecArray | null;
    if (line === '') {
      this.flushAll();
    } else if ((match = headingLine.exec(line))) {
      this.flushAll();
      const level = match[1].length;
      this.out.push(`<h${level}>${inline(match[2])}</h${level}>`);
    } else if ((match = quoteLine.exec(line))) {
      this.flushParagraph();
      this.closeList();
      this.quote.push(match[1]);
    } else if ((match = bulletLine.exec(line))) {
      this.flushParagraph();
      this.flushQuote();
      this.openList('ul');
      this.out.push(this.bulletItem(match[1]));
    } else if ((match = numberedLine.exec(line))) {
      this.flushParagraph();
      this.flushQuote();
      this.openList('ol');
      this.out.push(`<li>${inline(match[1])}</li>`);
    } else {
      this.closeList();
      this.flushQuote();
      this.paragraph.push(line.trim());
    }
  }

  finish(): string {
    this.flushAll();
    return this.out.join('\n');
  }

  private bulletItem(text: string): string {
    const task = taskItem.exec(text);
    if (!task) return `<li>${inline(text)}</li>`;
    const checked = task[1] === 'x' || task[1] === 'X' ? ' checked' : '';
    const rest = task[2] ? ' ' + inline(task[2]) : '';
    return `<li class="task-list-item"><input type="checkbox" disabled${checked}>${rest}</li>`;
  }

  private openList(kind: 'ul' | 'ol'): void {
    if (this.list === kind) return;
    this.closeList();
    this.out.push(`<${kind}>`);
    this.list = kind;
  }

  private closeList(): void {
    if (this.list === null) return;
    this.out.push(`</${this.list}>`);
    this.list = null;
  }

  private flushParagraph(): void {
    if (this.paragraph.length === 0) return;
    this.out.push(`<p>${inline(this.paragraph.join(' '))}</p>`);
    this.paragraph = [];
  }

  private flushQuote(): void {
    if (this.quote.length === 0) return;
    this.out.push(`<blockquote>${inline(this.quote.join(' '))}</blockquote>`);
    this.quote = [];
  }

  private flushAll(): void {
    this.flushParagraph();
    this.closeList();
    this.flushQuote();
  }
}

/** HTML for a Markdown text: headings, paragraphs, quotes, lists with task items, code, links, emphasis. */
export function renderMarkdown(text: string): string {
  if (!text) return '';
  // eslint-disable-next-line no-control-regex -- the input's own mark characters are replaced
  const escaped = escapeHtml(text.replace(/\r\n/g, '\n').replace(/[\u0000\u0001]/g, '\uFFFD'));
  const renderer = new Renderer();
  for (const line of escaped.split('\n')) renderer.line(line);
  return renderer.finish();
}

const frontMatter = /^---\n(?:[\s\S]*?\n)?---[ \t]*(?:\n|$)(?:[ \t]*\n)*/;

/** The text without a leading "---" ... "---" block and the blank lines after it; unchanged without one. */
export function stripFrontMatter(text: string): string {
  if (!text) return text;
  const normalized = text.replace(/\r\n/g, '\n');
  const match = frontMatter.exec(normalized);
  return match ? normalized.slice(match[0].length) : text;
}
