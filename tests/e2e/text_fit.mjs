// Text that does not fit its box: text that runs past the sides of the box it is laid out in
// (what scrollWidth > clientWidth shows for a box of text alone), clipped, ellipsized or spilling. The views are laid out for their windows'
// sizes; there none of their own texts may be cut. A text that comes from the user's data (a
// meeting's title in one line) is cut with an ellipsis by design once it is long: the callers
// name those boxes in `mayCut`.
import assert from 'node:assert/strict';

/** The cut text elements of the page, each as "<tag.class>: <text>". */
export async function cutTexts(page, mayCut = []) {
  return page.evaluate(async (mayCut) => {
    await document.fonts.ready;
    const cut = [];
    for (const element of document.body.querySelectorAll('*')) {
      const own = [...element.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim() !== '');
      if (own.length === 0) continue;
      // The text's box: the element, or for an inline one the block it runs in.
      let box = element;
      while (box.parentElement && getComputedStyle(box).display === 'inline') box = box.parentElement;
      const style = getComputedStyle(box);
      if (box.clientWidth === 0 || style.visibility === 'hidden' || ['auto', 'scroll'].includes(style.overflowX)) continue;
      if (mayCut.some((selector) => element.matches(selector) || box.matches(selector))) continue;
      const left = box.getBoundingClientRect().left + box.clientLeft;
      const right = left + box.clientWidth;
      // Layout keeps the whole text; clipping and the ellipsis are only painted over it.
      const outside = own.some((node) => {
        const range = document.createRange();
        range.selectNodeContents(node);
        return [...range.getClientRects()].some((r) => r.width > 0 && (r.right > right + 1 || r.left < left - 1));
      });
      if (outside) {
        const name = `${box.tagName.toLowerCase()}.${[...box.classList].join('.')}`;
        cut.push(`${name}: ${element.textContent.replace(/\s+/g, ' ').trim().slice(0, 60)}`);
      }
    }
    return cut;
  }, mayCut);
}

/** Fails with the cut texts of the page, naming where it looked. */
export async function assertNoCutText(page, where, mayCut = []) {
  assert.deepEqual(await cutTexts(page, mayCut), [], `cut text in ${where}`);
}

/** The same at a window size of the view's own; the page's viewport is put back after. */
export async function assertNoCutTextAt(page, size, where, mayCut = []) {
  const before = page.viewportSize();
  await page.setViewportSize(size);
  try {
    await assertNoCutText(page, `${where} at ${size.width} x ${size.height}`, mayCut);
  } finally {
    if (before) await page.setViewportSize(before);
  }
}
