// One pending "record anyway?" question at a time: a new request answers the one still open with
// false, so a caller never waits on a dialog that is no longer shown.
import { ref, type Ref } from 'vue';

export interface JoinConfirm {
  /** Bind to the dialog's `open` property. */
  open: Ref<boolean>;
  /** Shows the dialog; resolves true for "Record anyway", false for "Cancel" or a newer request. */
  requestConfirm: () => Promise<boolean>;
  /** Bind to the dialog's `confirm` event. */
  confirm: () => void;
  /** Bind to the dialog's `cancel` event. */
  cancel: () => void;
}

export function useJoinConfirm(): JoinConfirm {
  const open = ref(false);
  let settle: ((answer: boolean) => void) | null = null;

  function finish(answer: boolean) {
    open.value = false;
    const pending = settle;
    settle = null;
    pending?.(answer);
  }

  function requestConfirm(): Promise<boolean> {
    settle?.(false);
    settle = null;
    open.value = true;
    return new Promise<boolean>((resolve) => (settle = resolve));
  }

  return { open, requestConfirm, confirm: () => finish(true), cancel: () => finish(false) };
}
