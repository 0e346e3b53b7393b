// Deleting one recording (clip) of a cloud meeting after the user confirmed it.
import { ref, shallowRef } from 'vue';
import type { AudioClip } from './detailFormat';

export interface ClipDeletionOptions {
  /** Deletes the clip on the view's backend; false when there is no item or backend. */
  remove: (clip: AudioClip) => Promise<boolean>;
  /** The detail read again after a deletion. */
  refresh: () => Promise<void>;
}

export function useClipDeletion({ remove, refresh }: ClipDeletionOptions) {
  const dialogOpen = ref(false);
  const clip = shallowRef<AudioClip | null>(null);
  const deleting = ref(false);
  const error = ref<string | null>(null);

  function ask(target: AudioClip) {
    error.value = null;
    clip.value = target;
    dialogOpen.value = true;
  }

  function cancel() {
    dialogOpen.value = false;
    clip.value = null;
  }

  /** Every load of the detail closes the dialog and forgets the clip and the error. */
  function reset() {
    cancel();
    error.value = null;
  }

  async function confirm() {
    dialogOpen.value = false;
    const target = clip.value;
    if (!target || deleting.value) return;
    deleting.value = true;
    try {
      if (await remove(target)) await refresh();
    } catch (failure) {
      console.error('Failed to delete recording clip', failure);
      error.value = 'Could not delete this recording. Please try again.';
    } finally {
      deleting.value = false;
      clip.value = null;
    }
  }

  return { dialogOpen, deleting, error, ask, cancel, reset, confirm };
}
