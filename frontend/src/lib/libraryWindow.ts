// The library's list draws only the rows in and near its visible part, so that a vault of ten
// thousand recordings opens as fast as one of a hundred. Every row of the list is as high as
// every other (one line of title, one sub line), and every group label too, so the place of
// each row follows from its group and its index: the list keeps one box of the full height,
// and the rows drawn sit at their places in it. The rows keep their order in the page, so Tab
// and Shift+Tab walk them as before (the engine scrolls the next one into view, which draws
// the rows after it); the row that holds the focus stays drawn while it is scrolled away.
import { onBeforeUnmount, onMounted, onUpdated, ref, shallowRef, watch, type Ref } from 'vue';
import type { DatedItem, MeetingGroup } from '@/lib/libraryDates';

/** The heights the list is laid out with, in CSS pixels. */
export interface ListMetrics {
  /** A group's label with the space below it. */
  label: number;
  row: number;
  /** The space between two groups. */
  gap: number;
}

/** Until a row and a label were measured (and where nothing is laid out): the style's sizes. */
export const estimatedMetrics: ListMetrics = { label: 20, row: 57, gap: 16 };

/** How far beyond the visible part rows are drawn, above and below. */
export const overscanPx = 600;

/** The height assumed for the list before it was laid out. */
export const unmeasuredViewportPx = 1000;

export interface DrawnRow<T> {
  item: T;
  /** Offset from the top of its group. */
  top: number;
}

export interface DrawnGroup<T extends DatedItem> {
  group: MeetingGroup<T>;
  top: number;
  height: number;
  rows: DrawnRow<T>[];
}

export interface ListLayout {
  /** The top of each group. */
  tops: number[];
  height: number;
}

export function layoutGroups(groups: MeetingGroup[], metrics: ListMetrics): ListLayout {
  const tops: number[] = [];
  let y = 0;
  groups.forEach((group, i) => {
    if (i > 0) y += metrics.gap;
    tops.push(y);
    y += metrics.label + group.items.length * metrics.row;
  });
  return { tops, height: y };
}

/**
 * The groups and rows that meet the band [from, to) of the list (its own coordinates), and
 * the row whose id is `keepId` wherever it is. A group is drawn with its label whenever one of
 * its rows is.
 */
export function drawnRows<T extends DatedItem & { id: string }>(
  groups: MeetingGroup<T>[],
  layout: ListLayout,
  metrics: ListMetrics,
  from: number,
  to: number,
  keepId: string | null = null,
): DrawnGroup<T>[] {
  const drawn: DrawnGroup<T>[] = [];
  groups.forEach((group, g) => {
    const top = layout.tops[g] ?? 0;
    const height = metrics.label + group.items.length * metrics.row;
    const inBand = top < to && top + height > from;
    const kept = keepId === null || inBand ? -1 : group.items.findIndex((item) => item.id === keepId);
    if (!inBand && kept < 0) return;
    const rows: DrawnRow<T>[] = [];
    const rowsTop = top + metrics.label;
    const first = inBand ? Math.max(0, Math.floor((from - rowsTop) / metrics.row)) : group.items.length;
    const last = inBand ? Math.min(group.items.length, Math.ceil((to - rowsTop) / metrics.row)) : group.items.length;
    const add = (index: number) => rows.push({ item: group.items[index], top: metrics.label + index * metrics.row });
    if (inBand && keepId !== null) {
      const focused = group.items.findIndex((item) => item.id === keepId);
      if (focused >= 0 && focused < first) add(focused);
      for (let i = first; i < last; i += 1) add(i);
      if (focused >= last) add(focused);
    } else if (inBand) {
      for (let i = first; i < last; i += 1) add(i);
    } else {
      add(kept);
    }
    drawn.push({ group, top, height, rows });
  });
  return drawn;
}

/** Where the row of `id` starts in the list's own coordinates, or null when no group holds it. */
export function rowOffset<T extends DatedItem & { id: string }>(
  groups: MeetingGroup<T>[],
  layout: ListLayout,
  metrics: ListMetrics,
  id: string,
): number | null {
  for (let g = 0; g < groups.length; g += 1) {
    const index = groups[g].items.findIndex((item) => item.id === id);
    if (index >= 0) return (layout.tops[g] ?? 0) + metrics.label + index * metrics.row;
  }
  return null;
}

/**
 * The drawn part of `groups` in the scrolling element `scroller`: follows its scrolling, its
 * size, the fonts and the focus.
 */
export function useListWindow<T extends DatedItem & { id: string }>(scroller: Ref<HTMLElement | null>, groups: Ref<MeetingGroup<T>[]>) {
  const metrics = shallowRef<ListMetrics>(estimatedMetrics);
  const layout = shallowRef<ListLayout>(layoutGroups(groups.value, metrics.value));
  const drawn = shallowRef<DrawnGroup<T>[]>([]);
  const focusedId = ref<string | null>(null);
  let frame: number | null = null;

  const paddingOf = (element: HTMLElement | null) => (element ? parseFloat(getComputedStyle(element).paddingTop) || 0 : 0);

  function redraw() {
    const element = scroller.value;
    const padding = paddingOf(element);
    const viewport = element?.clientHeight || unmeasuredViewportPx;
    const top = (element?.scrollTop ?? 0) - padding;
    drawn.value = drawnRows(groups.value, layout.value, metrics.value, top - overscanPx, top + viewport + overscanPx, focusedId.value);
  }

  function relayout() {
    layout.value = layoutGroups(groups.value, metrics.value);
    redraw();
  }

  // A drawn row and label give the real heights (the font decides them); measured after each
  // draw that could have changed them, they settle after the first.
  function measure() {
    const element = scroller.value;
    const row = element?.querySelector<HTMLElement>('.meeting-row');
    const label = element?.querySelector<HTMLElement>('.library-sidebar__group-label');
    if (!row || !label) return;
    const rowHeight = row.getBoundingClientRect().height;
    const labelHeight = label.getBoundingClientRect().height + (parseFloat(getComputedStyle(label).marginBottom) || 0);
    if (rowHeight <= 0 || labelHeight <= 0) return;
    const now = metrics.value;
    if (Math.abs(now.row - rowHeight) < 0.01 && Math.abs(now.label - labelHeight) < 0.01) return;
    metrics.value = { ...now, row: rowHeight, label: labelHeight };
    relayout();
  }

  function onScroll() {
    if (frame !== null) return;
    frame = requestAnimationFrame(() => {
      frame = null;
      redraw();
    });
  }

  function onFocusIn(event: FocusEvent) {
    const row = (event.target as HTMLElement | null)?.closest?.<HTMLElement>('[data-row-id]');
    focusedId.value = row?.dataset.rowId ?? null;
  }

  function onFocusOut(event: FocusEvent) {
    const next = event.relatedTarget as Node | null;
    if (!next || !scroller.value?.contains(next)) focusedId.value = null;
  }

  const resizes = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(() => (measure(), redraw()));
  const fontsLoaded = () => measure();

  watch(groups, relayout);
  watch(focusedId, redraw);
  // Rows come and go with the drawn part and with the hints that replace the list.
  onUpdated(measure);
  watch(
    scroller,
    (element, old) => {
      old?.removeEventListener('scroll', onScroll);
      old?.removeEventListener('focusin', onFocusIn);
      old?.removeEventListener('focusout', onFocusOut);
      if (old) resizes?.unobserve(old);
      element?.addEventListener('scroll', onScroll, { passive: true });
      element?.addEventListener('focusin', onFocusIn);
      element?.addEventListener('focusout', onFocusOut);
      if (element) resizes?.observe(element);
      redraw();
    },
    { flush: 'post' },
  );

  onMounted(() => {
    document.fonts?.addEventListener?.('loadingdone', fontsLoaded);
    redraw();
    measure();
  });
  onBeforeUnmount(() => {
    if (frame !== null) cancelAnimationFrame(frame);
    resizes?.disconnect();
    document.fonts?.removeEventListener?.('loadingdone', fontsLoaded);
    const element = scroller.value;
    element?.removeEventListener('scroll', onScroll);
    element?.removeEventListener('focusin', onFocusIn);
    element?.removeEventListener('focusout', onFocusOut);
  });

  /** Scrolls to `top` and draws the rows there at once, not a frame later. */
  function scrollTo(top: number) {
    const element = scroller.value;
    if (!element) return;
    element.scrollTop = top;
    redraw();
  }

  /** How far below the visible top of the list the row of `id` starts, or null when it is not listed. */
  function placeOf(id: string): number | null {
    const element = scroller.value;
    const at = element ? rowOffset(groups.value, layout.value, metrics.value, id) : null;
    return element && at !== null ? at + paddingOf(element) - element.scrollTop : null;
  }

  /** Puts the row of `id` `place` pixels below the visible top of the list. */
  function placeRow(id: string, place: number): boolean {
    const now = placeOf(id);
    if (now === null || !scroller.value) return false;
    scrollTo(scroller.value.scrollTop + now - place);
    return true;
  }

  /**
   * Shows the row of `id`: left where it is when it is in sight already (clear of the faded
   * edges, as high as the list's padding), else brought to the middle of the list.
   */
  function reveal(id: string) {
    const element = scroller.value;
    const place = placeOf(id);
    if (!element || place === null) return;
    const edge = paddingOf(element);
    if (place >= edge && place + metrics.value.row <= element.clientHeight - edge) return;
    placeRow(id, (element.clientHeight - metrics.value.row) / 2);
  }

  return { drawn, layout, metrics, scrollTo, placeOf, placeRow, reveal };
}
