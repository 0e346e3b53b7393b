// Keeps Tab inside a panel: from the last candidate to the first and back, and into the panel
// when the focus is outside it.
const candidateSelector =
  'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

export function focusCandidates(panel: HTMLElement): HTMLElement[] {
  return [...panel.querySelectorAll<HTMLElement>(candidateSelector)].filter(
    (element) => !element.hasAttribute('disabled') && element.getAttribute('tabindex') !== '-1',
  );
}

/** Handles a Tab key press inside the panel; other keys and the normal order pass. */
export function trapTab(event: KeyboardEvent, panel: HTMLElement): void {
  if (event.key !== 'Tab') return;
  const candidates = focusCandidates(panel);
  if (candidates.length === 0) {
    event.preventDefault();
    return;
  }
  const first = candidates[0];
  const last = candidates[candidates.length - 1];
  const active = document.activeElement as HTMLElement | null;
  const outside = !active || !panel.contains(active);
  if (event.shiftKey && (outside || active === first)) {
    event.preventDefault();
    last.focus();
  } else if (!event.shiftKey && (outside || active === last)) {
    event.preventDefault();
    first.focus();
  }
}
