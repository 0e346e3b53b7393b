// The settings view's back-end choice, the on-device model downloads and the vault folder.
import { ref, type Ref } from 'vue';
import { emit } from '@/host';
import {
  getBackend,
  getLocalModelsPrompted,
  getVaultDir,
  local,
  pickVaultFolder,
  setBackend,
  setLocalModelsPrompted,
  setVaultDir,
  type BackendName,
} from '@/lib/backendBridge';
import { backendChangedEvent } from '@/lib/useBackend';
import { broadcastMeetingNotificationsSync } from '@/lib/useMeetingNotifications';
import type { PlatformCapabilities } from '@/types/records';
import { logFailure } from './subscriptions';

export type ModelState = 'ready' | 'not_downloaded' | 'unsupported';
export type DownloadState = 'idle' | 'downloading' | 'error';

export interface ModelReadiness {
  state: ModelState;
  version: string | null;
  llmReady: boolean;
}

/** The download dialog's question: only on the local back end, until confirmed once, while speech models are missing. */
export function shouldConfirmModelDownload(choice: BackendName, prompted: boolean, state: ModelState): boolean {
  return choice === 'local' && !prompted && state !== 'ready' && state !== 'unsupported';
}

/** A download row's status text. */
export function modelStatusLabel(download: DownloadState, progress: number | null): string {
  if (download === 'downloading') return progress === null ? 'Starting…' : `${Math.floor(progress * 100 + 0.5)}%`;
  if (download === 'error') return 'Download failed';
  return 'Not downloaded';
}

/** Up to 20 characters whole; longer paths keep their last 17 behind "...". */
export function shortVaultPath(path: string): string {
  return path.length <= 20 ? path : `...${path.slice(-17)}`;
}

export function useBackendSettings(capabilities: Ref<PlatformCapabilities>, recorderOpen: Ref<boolean>) {
  const backendChoice = ref<BackendName>('morva');
  const modelReadiness = ref<ModelReadiness>({ state: 'not_downloaded', version: null, llmReady: false });
  const sttDownloadState = ref<DownloadState>('idle');
  const llmDownloadState = ref<DownloadState>('idle');
  const sttProgress = ref<number | null>(null);
  const llmProgress = ref<number | null>(null);
  const modelPromptActive = ref(false);
  const showDownloadConfirm = ref(false);
  const vaultPath = ref('');
  const vaultError = ref('');

  async function loadBackend() {
    try {
      backendChoice.value = await getBackend();
    } catch (error) {
      logFailure('Failed to read backend setting; defaulting to Morva', error);
      backendChoice.value = 'morva';
    }
  }

  async function refreshModelStatus() {
    if (capabilities.value.localBackend.supported !== true) {
      modelReadiness.value = { state: 'unsupported', version: null, llmReady: false };
      return;
    }
    try {
      const status = await local.modelStatus();
      modelReadiness.value = { state: status.state, version: status.version, llmReady: status.llmReady === true };
    } catch {
      modelReadiness.value = { state: 'not_downloaded', version: null, llmReady: false };
    }
  }

  async function downloadSpeechModels() {
    sttDownloadState.value = 'downloading';
    sttProgress.value = null;
    try {
      await local.downloadStt();
    } catch (error) {
      logFailure('STT model download failed', error);
      sttDownloadState.value = 'error';
      return;
    }
    await refreshModelStatus();
    sttDownloadState.value = 'idle';
  }

  async function downloadLanguageModel() {
    llmDownloadState.value = 'downloading';
    llmProgress.value = null;
    try {
      await local.downloadLlm();
    } catch (error) {
      logFailure('LLM model download failed', error);
      llmDownloadState.value = 'error';
      return;
    }
    await refreshModelStatus();
    llmDownloadState.value = 'idle';
  }

  function neededModelDownloads() {
    const { state, llmReady } = modelReadiness.value;
    return {
      stt: state !== 'ready' && state !== 'unsupported' && sttDownloadState.value !== 'downloading',
      llm: state !== 'unsupported' && !llmReady && llmDownloadState.value !== 'downloading',
    };
  }

  function startNeededDownloads() {
    const needed = neededModelDownloads();
    if (needed.stt) void downloadSpeechModels();
    if (needed.llm) void downloadLanguageModel();
  }

  function broadcastBackendChange() {
    emit(backendChangedEvent).catch((error) => logFailure('Failed to broadcast backend change', error));
    broadcastMeetingNotificationsSync().catch((error) => logFailure('Failed to broadcast sync after backend change', error));
  }

  /** The list has already closed and refocused its button. */
  async function chooseBackend(value: BackendName) {
    if (recorderOpen.value || value === backendChoice.value) return;
    backendChoice.value = value;
    try {
      await setBackend(value);
    } catch (error) {
      logFailure('Failed to save backend setting', error);
      return;
    }
    broadcastBackendChange();
    if (value !== 'local') return;
    await refreshModelStatus();
    let prompted = true;
    try {
      prompted = await getLocalModelsPrompted();
    } catch {
      // A failed read counts as confirmed: the dialog is a courtesy, not a gate.
    }
    if (shouldConfirmModelDownload(value, prompted, modelReadiness.value.state)) showDownloadConfirm.value = true;
    else startNeededDownloads();
  }

  async function confirmDownload() {
    showDownloadConfirm.value = false;
    try {
      await setLocalModelsPrompted(true);
    } catch (error) {
      logFailure('Failed to persist localModelsPrompted', error);
    }
    void downloadSpeechModels();
    void downloadLanguageModel();
  }

  async function cancelDownload() {
    showDownloadConfirm.value = false;
    backendChoice.value = 'morva';
    try {
      await setBackend('morva');
    } catch (error) {
      logFailure('Failed to save backend setting', error);
      return;
    }
    broadcastBackendChange();
  }

  /** The back end refused a recording for want of the models: fetch them, no questions asked. */
  async function onModelPrompt() {
    modelPromptActive.value = true;
    await refreshModelStatus();
    startNeededDownloads();
  }

  function setProgress(which: 'stt' | 'llm', payload: unknown) {
    if (typeof payload !== 'number' || Number.isNaN(payload)) return;
    const target = which === 'stt' ? sttProgress : llmProgress;
    target.value = payload < 0 ? null : payload;
  }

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

  return {
    backendChoice,
    modelReadiness,
    sttDownloadState,
    llmDownloadState,
    sttProgress,
    llmProgress,
    modelPromptActive,
    showDownloadConfirm,
    vaultPath,
    vaultError,
    loadBackend,
    refreshModelStatus,
    chooseBackend,
    confirmDownload,
    cancelDownload,
    downloadSpeechModels,
    downloadLanguageModel,
    startNeededDownloads,
    onModelPrompt,
    setProgress,
    readVault,
    changeVault,
  };
}

export type BackendSettings = ReturnType<typeof useBackendSettings>;
