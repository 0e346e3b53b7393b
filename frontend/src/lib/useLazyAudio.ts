// Audio fetched only when the user first asks to play it. The bytes stay in one blob while the
// player exists; its address is revoked when the player goes away.
import { onBeforeUnmount, ref } from 'vue';
import type { Bytes } from '@/lib/backendBridge';

export function useLazyAudio(load: () => Promise<Bytes | null>, failureText: string) {
  const address = ref<string | null>(null);
  const loading = ref(false);
  const failed = ref(false);
  const noAudio = ref(false);
  let removed = false;

  /** Fetches the audio once; true when the player has an address to play. */
  async function fetchAudio(): Promise<boolean> {
    if (noAudio.value || loading.value || address.value) return address.value !== null;
    loading.value = true;
    failed.value = false;
    try {
      const bytes = await load();
      if (removed) return false;
      if (!bytes || bytes.byteLength === 0) {
        noAudio.value = true;
        return false;
      }
      const part = bytes instanceof ArrayBuffer ? bytes : new Uint8Array(bytes);
      address.value = URL.createObjectURL(new Blob([part], { type: 'audio/mpeg' }));
      return true;
    } catch (error) {
      if (!removed) {
        console.error(failureText, error);
        failed.value = true;
      }
      return false;
    } finally {
      if (!removed) loading.value = false;
    }
  }

  onBeforeUnmount(() => {
    removed = true;
    if (address.value) URL.revokeObjectURL(address.value);
  });

  return { address, loading, failed, noAudio, fetchAudio };
}
