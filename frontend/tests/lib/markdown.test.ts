import { describe, expect, it } from 'vitest';
import { renderMarkdown, stripFrontMatter } from '@/lib/markdown';

describe('renderMarkdown', () => {
  it.each([
    ['empty text', '', ''],
    ['a paragraph joins its lines', 'one\r\ntwo  \n   three', '<p>one two three</p>'],
    ['headings of each level', '# A\n###### F\n####### G', '<h1>A</h1>\n<h6>F</h6>\n<p>####### G</p>'],
    ['a hash without a space is text', '#tag', '<p>#tag</p>'],
    ['a blank line ends a paragraph', 'a\n\nb', '<p>a</p>\n<p>b</p>'],
    ['a bulleted list', '- one\n* two\n  + three', '<ul>\n<li>one</li>\n<li>two</li>\n<li>three</li>\n</ul>'],
    ['a numbered list', '1. one\n2) two', '<ol>\n<li>one</li>\n<li>two</li>\n</ol>'],
    ['switching list kinds closes the first', '- a\n1. b', '<ul>\n<li>a</li>\n</ul>\n<ol>\n<li>b</li>\n</ol>'],
    ['text after a list closes it', '- a\nafter', '<ul>\n<li>a</li>\n</ul>\n<p>after</p>'],
    ['a paragraph before a list is flushed', 'intro\n- a', '<p>intro</p>\n<ul>\n<li>a</li>\n</ul>'],
    ['quote lines join', '> one\n>two', '<blockquote>one two</blockquote>'],
    ['a quote after a list', '- a\n> q', '<ul>\n<li>a</li>\n</ul>\n<blockquote>q</blockquote>'],
    ['checked task item', '- [x] ship it', '<ul>\n<li class="task-list-item"><input type="checkbox" disabled checked> ship it</li>\n</ul>'],
    [
      'open task items',
      '- [ ] a\n- []\n- [X] b',
      '<ul>\n<li class="task-list-item"><input type="checkbox" disabled> a</li>\n<li class="task-list-item"><input type="checkbox" disabled></li>\n<li class="task-list-item"><input type="checkbox" disabled checked> b</li>\n</ul>',
    ],
    ['not a task', '- [y] a', '<ul>\n<li>[y] a</li>\n</ul>'],
    ['strong, emphasis and code', '**b** __c__ *e* _f_ `x`', '<p><strong>b</strong> <strong>c</strong> <em>e</em> <em>f</em> <code>x</code></p>'],
    ['a link', '[site](https://example.com/a)', '<p><a href="https://example.com/a" target="_blank" rel="noopener noreferrer">site</a></p>'],
    ['mailto in capitals', '[mail](MAILTO:a@b.c)', '<p><a href="MAILTO:a@b.c" target="_blank" rel="noopener noreferrer">mail</a></p>'],
    ['emphasis inside link text', '[*hi*](http://x.y)', '<p><a href="http://x.y" target="_blank" rel="noopener noreferrer"><em>hi</em></a></p>'],
  ])('%s', (_, text, html) => {
    expect(renderMarkdown(text)).toBe(html);
  });

  describe('links and code are shielded from the emphasis rules', () => {
    it.each([
      [
        'an underscore pair in the address',
        '[doc](https://x.y/a_b_c)',
        '<p><a href="https://x.y/a_b_c" target="_blank" rel="noopener noreferrer">doc</a></p>',
      ],
      [
        'underscores around a link',
        '_see_ [a](https://x.y) and _more_',
        '<p><em>see</em> <a href="https://x.y" target="_blank" rel="noopener noreferrer">a</a> and <em>more</em></p>',
      ],
      [
        'two links in a row keep target="_blank"',
        '[a](https://a.b) [c](https://c.d)',
        '<p><a href="https://a.b" target="_blank" rel="noopener noreferrer">a</a> <a href="https://c.d" target="_blank" rel="noopener noreferrer">c</a></p>',
      ],
      ['stars inside code', '`a*b*c` and `__init__`', '<p><code>a*b*c</code> and <code>__init__</code></p>'],
      ['a link written inside code stays code', '`[a](https://x.y)`', '<p><code>[a](https://x.y)</code></p>'],
    ])('%s', (_, text, html) => {
      expect(renderMarkdown(text)).toBe(html);
    });
  });

  describe('hostile input', () => {
    it.each([
      ['a script element', '<script>alert(1)</script>', '<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>'],
      ['an event handler', '<img src=x onerror="alert(1)">', '<p>&lt;img src=x onerror=&quot;alert(1)&quot;&gt;</p>'],
      ['a javascript: link', '[click](javascript:alert(1))', '<p>click</p>'],
      ['a javascript: link in capitals', '[click](JavaScript:alert(1))', '<p>click</p>'],
      ['a data: link', '[x](data:text/html;base64,PHNjcmlwdD4=)', '<p>x</p>'],
      ['an entity-spelled scheme', '[x](javascript&#58;alert(1))', '<p>x</p>'],
      [
        'a quote breaking out of href',
        '[x](https://a.b/"onmouseover="alert(1))',
        '<p><a href="https://a.b/&quot;onmouseover=&quot;alert(1)" target="_blank" rel="noopener noreferrer">x</a></p>',
      ],
      ['an apostrophe', "it's", '<p>it&#39;s</p>'],
      ['an ampersand', 'a & b &amp; c', '<p>a &amp; b &amp;amp; c</p>'],
      ['forged placeholder marks', 'a\u00000\u0001b `c`', '<p>a\uFFFD0\uFFFDb <code>c</code></p>'],
      ['a raw quote line with HTML', '> <b>x</b>', '<blockquote>&lt;b&gt;x&lt;/b&gt;</blockquote>'],
    ])('%s', (_, text, html) => {
      expect(renderMarkdown(text)).toBe(html);
    });

    it('lets nothing executable through when parsed as HTML', () => {
      const text = [
        '# <svg onload=alert(1)>',
        '- [x] <iframe src="javascript:alert(1)">',
        '[a](javascript:alert(1)) [b](vbscript:x) [c](https://ok.example/_x_)',
        '`<script>` **<b onclick=x>**',
      ].join('\n');
      const container = document.createElement('div');
      container.innerHTML = renderMarkdown(text);
      const tags = new Set([...container.querySelectorAll('*')].map((e) => e.tagName.toLowerCase()));
      expect([...tags].sort()).toEqual(['a', 'code', 'h1', 'input', 'li', 'p', 'strong', 'ul']);
      for (const element of container.querySelectorAll('*')) {
        for (const attribute of element.getAttributeNames()) expect(attribute).not.toMatch(/^on/);
      }
      const links = [...container.querySelectorAll('a')];
      expect(links.map((a) => a.getAttribute('href'))).toEqual(['https://ok.example/_x_']);
    });
  });
});

describe('stripFrontMatter', () => {
  it.each([
    ['empty text', '', ''],
    ['a block and the blank lines after it', '---\ntitle: x\n---\n\n\nbody', 'body'],
    ['CRLF line breaks', '---\r\na: 1\r\n---\r\n\r\nbody\r\nmore', 'body\nmore'],
    ['a closing line with trailing spaces', '---\na: 1\n---  \t\nbody', 'body'],
    ['an empty block', '---\n---\nbody', 'body'],
    ['a block that is the whole text', '---\na: 1\n---', ''],
    ['a block that never closes stays', '---\na: 1\nbody', '---\na: 1\nbody'],
    ['text that does not start with a block', 'body\n---\na\n---', 'body\n---\na\n---'],
    ['an unclosed block keeps its CRLF', '---\r\na: 1\r\n', '---\r\na: 1\r\n'],
    ['indentation of the first body line stays', '---\na\n---\n\n  indented', '  indented'],
  ])('%s', (_, text, stripped) => {
    expect(stripFrontMatter(text)).toBe(stripped);
  });
});
