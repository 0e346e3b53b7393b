// The docs check over small trees: broken links and names, a README grown long, a page
// nobody links to; and links it must let be.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { afterEach, describe, it } from 'node:test';

import { docsProblems, kReadmeMostLines, relativeLinks } from './check.mjs';

let roots = [];
function tree(files) {
  const root = mkdtempSync(path.join(tmpdir(), 'vorn-docs-check-'));
  roots.push(root);
  for (const [name, text] of Object.entries(files)) {
    mkdirSync(path.dirname(path.join(root, name)), { recursive: true });
    writeFileSync(path.join(root, name), text);
  }
  return root;
}
afterEach(() => {
  for (const root of roots) rmSync(root, { recursive: true, force: true });
  roots = [];
});

describe('docs check', () => {
  it('accepts a README whose links and names all resolve', () => {
    const root = tree({
      'README.md': '# x\n\nSee [testing](docs/testing.md#skips), [home](https://example.com), [up](#x).\n`docs/testing.md`\n',
      'docs/testing.md': 'Back to the [README](../README.md) and [scripts](../scripts/test).\n',
      'scripts/test': '',
    });
    assert.deepEqual(docsProblems(root), []);
  });

  it('names each link and backticked page that does not resolve, with its line', () => {
    const root = tree({
      'README.md': '# x\n[a](docs/a.md)\n[gone](docs/gone.md) and `docs/old.md`\n',
      'docs/a.md': 'one\n[b](b.md)\n',
    });
    assert.deepEqual(docsProblems(root), [
      'README.md:3: links to docs/gone.md, which does not exist',
      'README.md:3: names docs/old.md, which does not exist',
      'docs/a.md:2: links to b.md, which does not exist',
    ]);
  });

  it('refuses a README longer than its bound, and a page of docs/ it does not link', () => {
    const long = `# x\n[a](docs/a.md)\n${'line\n'.repeat(kReadmeMostLines - 1)}`;
    const root = tree({ 'README.md': long, 'docs/a.md': '', 'docs/lost.md': '' });
    assert.deepEqual(docsProblems(root), [
      `README.md: ${kReadmeMostLines + 1} lines, more than ${kReadmeMostLines}: the detail belongs in docs/`,
      'docs/lost.md: not linked from README.md',
    ]);
    const fits = tree({ 'README.md': `[a](docs/a.md)\n${'line\n'.repeat(kReadmeMostLines - 1)}`, 'docs/a.md': '' });
    assert.deepEqual(docsProblems(fits), []);
  });

  it('leaves links inside code alone', () => {
    const text = '```\n[x](nowhere.md)\n```\nInline `[y](nowhere.md)` too.\n[z](here.md "title")\n';
    assert.deepEqual(relativeLinks(text), [{ line: 5, target: 'here.md' }]);
  });
});
