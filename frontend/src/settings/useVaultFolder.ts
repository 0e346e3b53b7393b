// The settings view's vault folder: where it is, and choosing another while no recording runs.
import { ref, type Ref } from 'vue';
import { getVaultDir, pickVaultFolder, setVaultDir } from '@/lib/backendBridge';
import { logFailure } from './subscriptions';

/** Up to 20 characters whole; longer paths keep their last 17 behind "...". */
export function shortVaultPath(path: string): string {
  return path.length <= 20 ? path : `...${path.slice(-17)}`;
}

export function useVaultFolder(recorderOpen: Ref<boolean>) {
  const vaultPath = ref('');
  const vaultError = ref('');

  async function readVault() {
    try {
      vaultPath.value = await getVaultDir();
    } catch (error) {
      logFailure('Failed to read vault dir', error);
    }
  }

  async function changeVault() {
    if (recorderOpen.value) return;
    vaultError.value = '';
    let chosen: string | null;
    try {
      chosen = await pickVaultFolder(vaultPath.value || null);
    } catch (error) {
      vaultError.value = String(error);
      return;
    }
    if (chosen === null || chosen === vaultPath.value) return;
    try {
      await setVaultDir(chosen);
      vaultPath.value = chosen;
    } catch (error) {
      vaultError.value = String(error);
      await readVault();
    }
  }

  return { vaultPath, vaultError, readVault, changeVault };
}
