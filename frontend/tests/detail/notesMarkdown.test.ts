import { afterEach, describe, expect, it } from 'vitest';
import { Editor } from '@tiptap/core';
import { docToMarkdown, markdownToDoc } from '@/components/detail/notesMarkdown';
import { notesExtensions } from '@/components/detail/notesExtensions';

let editor: Editor | null = null;
afterEach(() => {
  editor?.destroy();
  editor = null;
});

// Stored Markdown -> the real editor -> Markdown, as the notes tab does it.
function throughEditor(markdown: string): string {
  editor?.destroy();
  editor = new Editor({ element: document.createElement('div'), extensions: notesExtensions(), content: markdownToDoc(markdown) });
  return docToMarkdown(editor.getJSON());
}

describe('note Markdown kept as stored', () => {
  it.each([
    ['a paragraph', 'Just text.'],
    ['paragraphs', 'One.\n\nTwo.'],
    ['bullets', '- one\n- two\n- three'],
    ['nested bullets', '- one\n  - one a\n    - deeper\n- two'],
    ['ordered list from its start', '3. three\n4. four'],
    ['nested ordered under bullet', '- a\n  1. first\n  2. second'],
    ['bullet nested under ordered, indented by the marker', '1. a\n   - inner\n2. b'],
    ['tasks', '- [ ] open\n- [x] done'],
    ['task with a nested list', '- [ ] parent\n  - [x] child\n- [ ] next'],
    ['heading level 1 keeps its level', '# Title'],
    ['heading level 2', '## Section'],
    ['heading level 3', '### Sub'],
    ['heading level 4', '#### Four'],
    ['heading level 5', '##### Five'],
    ['heading level 6', '###### Six'],
    ['bold and italic', '**bold** and *italic*'],
    ['underline', '++under++ line'],
    ['strike', '~~gone~~ kept'],
    ['inline code', 'run `make all` now'],
    ['code with a back-quote inside', '``a ` b``'],
    ['nested marks', '***both** italic*'],
    ['a link', '[site](https://example.com/a)'],
    ['a link with a title', '[site](https://example.com "The site")'],
    ['bold link text', '[**bold**](https://example.com)'],
    ['a hard break', 'line one  \nline two'],
    ['a hard break in a list item', '- one  \n  two'],
    ['one empty paragraph', 'a\n\n\n\nb'],
    ['two empty paragraphs', 'a\n\n\n\n&nbsp;\n\nb'],
    ['three empty paragraphs', 'a\n\n\n\n&nbsp;\n\n&nbsp;\n\nb'],
    ['a leading empty paragraph', '\n\nb'],
    ['a quote', '> quoted\n>\n> second'],
    ['a code block with its language', '```ts\nconst a = 1;\n\nconst b = 2;\n```'],
    ['a rule', 'above\n\n---\n\nbelow'],
    ['escaped markup stays text', '\\*not bold\\* and 2 \\* 3 and snake\\_case'],
    ['escaped line starts stay text', '\\# not a heading\n\n1\\. not a list\n\n\\- not a bullet'],
    ['hostile script stays text', '<script>alert(1)</script>'],
    ['hostile image tag stays text', '<img src=x onerror="alert(1)">'],
    ['inline html stays text', 'a <b onclick="x()">b</b> c'],
  ])('%s', (_, markdown) => {
    expect(throughEditor(markdown)).toBe(markdown);
  });
});

describe('note Markdown rewritten into the editor form', () => {
  it.each([
    ['asterisk bullets become hyphens', '* item', '- item'],
    ['plus bullets and loose items', '+ a\n\n+ b', '- a\n- b'],
    ['underscore emphasis', '_it_ and __bold__', '*it* and **bold**'],
    ['soft line breaks join', 'one\ntwo', 'one two'],
    ['backslash hard break', 'one\\\ntwo', 'one  \ntwo'],
    ['setext heading', 'Title\n=====', '# Title'],
    ['trailing empty lines', 'text\n\n\n', 'text'],
    ['a javascript link is not a link', '[x](javascript:alert(1))', '\\[x\\](javascript:alert(1))'],
    ['an autolink', '<https://example.com>', '[https://example.com](https://example.com)'],
    ['an entity', 'a &amp; b', 'a & b'],
    ['a nbsp between text is an empty paragraph', 'a\n\n&nbsp;\n\nb', 'a\n\n\n\nb'],
    ['an unmarked task list item among bullets stays text', '- [ ] task\n- plain', '- \\[ \\] task\n- plain'],
  ])('%s', (_, stored, written) => {
    expect(throughEditor(stored)).toBe(written);
    // The written form is the editor's own: it comes back unchanged.
    expect(throughEditor(written)).toBe(written);
  });
});

describe('what the editor holds', () => {
  it('keeps a level-4 heading at its level while showing it as a level-2 heading', () => {
    throughEditor('#### Four');
    expect(editor!.getJSON().content?.[0]).toMatchObject({ type: 'heading', attrs: { level: 4 } });
    expect(editor!.view.dom.querySelector('h2')?.textContent).toBe('Four');
  });

  it('shows hostile HTML as text, never as elements', () => {
    throughEditor('<img src=x onerror="alert(1)"> <script>alert(1)</script>');
    expect(editor!.view.dom.querySelector('img, script')).toBeNull();
    expect(editor!.view.dom.textContent).toContain('<script>');
  });

  it('makes no link for a javascript address', () => {
    throughEditor('[x](javascript:alert(1))');
    expect(editor!.view.dom.querySelector('a')).toBeNull();
  });

  it('writes links for a new page without the opener', () => {
    throughEditor('[site](https://example.com)');
    const link = editor!.view.dom.querySelector('a')!;
    expect(link.getAttribute('target')).toBe('_blank');
    expect(link.getAttribute('rel')).toBe('noopener noreferrer nofollow');
  });

  it('writes an empty document as the empty text', () => {
    expect(throughEditor('')).toBe('');
  });
});
