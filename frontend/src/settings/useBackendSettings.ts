// The settings view's back-end choice, with the download dialog that a first choice of the local
// back end asks; the on-device models and the vault folder it shows beside it.
import { ref, type Ref } from 'vue';
import { emit } from '@/host';
import { getBackend, getLocalModelsPrompted, setBackend, setLocalModelsPrompted, type BackendName } from '@/lib/backendBridge';
import { backendChangedEvent } from '@/lib/useBackend';
import { broadcastMeetingNotificationsSync } from '@/lib/useMeetingNotifications';
import type { PlatformCapabilities } from '@/types/records';
import { logFailure } from './subscriptions';
import { shouldConfirmModelDownload, useModelDownloads } from './useModelDownloads';
import { useVaultFolder } from './useVaultFolder';

export function useBackendSettings(capabilities: Ref<PlatformCapabilities>, recorderOpen: Ref<boolean>) {
  const backendChoice = ref<BackendName>('morva');
  const showDownloadConfirm = ref(false);
  const models = useModelDownloads(capabilities);

  async function loadBackend() {
    try {
      backendChoice.value = await getBackend();
    } catch (error) {
      logFailure('Failed to read backend setting; defaulting to Morva', error);
      backendChoice.value = 'morva';
    }
  }

  function broadcastBackendChange() {
    emit(backendChangedEvent).catch((error) => logFailure('Failed to broadcast backend change', error));
    broadcastMeetingNotificationsSync().catch((error) => logFailure('Failed to broadcast sync after backend change', error));
  }

  /** Stores the choice and tells the other windows; false when it could not be stored. */
  async function saveBackend(value: BackendName): Promise<boolean> {
    try {
      await setBackend(value);
    } catch (error) {
      logFailure('Failed to save backend setting', error);
      return false;
    }
    broadcastBackendChange();
    return true;
  }

  /** The list has already closed and refocused its button. */
  async function chooseBackend(value: BackendName) {
    if (recorderOpen.value || value === backendChoice.value) return;
    backendChoice.value = value;
    if (!(await saveBackend(value)) || value !== 'local') return;
    await models.refreshModelStatus();
    let prompted = true;
    try {
      prompted = await getLocalModelsPrompted();
    } catch {
      // A failed read counts as confirmed: the dialog is a courtesy, not a gate.
    }
    if (shouldConfirmModelDownload(value, prompted, models.modelReadiness.value.state)) showDownloadConfirm.value = true;
    else models.startNeededDownloads();
  }

  async function confirmDownload() {
    showDownloadConfirm.value = false;
    try {
      await setLocalModelsPrompted(true);
    } catch (error) {
      logFailure('Failed to persist localModelsPrompted', error);
    }
    void models.downloadSpeechModels();
    void models.downloadLanguageModel();
  }

  async function cancelDownload() {
    showDownloadConfirm.value = false;
    backendChoice.value = 'morva';
    await saveBackend('morva');
  }

  return {
    ...models,
    ...useVaultFolder(recorderOpen),
    backendChoice,
    showDownloadConfirm,
    loadBackend,
    chooseBackend,
    confirmDownload,
    cancelDownload,
  };
}

export type BackendSettings = ReturnType<typeof useBackendSettings>;
