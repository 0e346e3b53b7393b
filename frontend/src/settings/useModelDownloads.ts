// The settings view's on-device models: whether they are there, and their two downloads with
// the progress the back end reports.
import { ref, type Ref } from 'vue';
import { errorText } from '@/host';
import { local, type BackendName } from '@/lib/backendBridge';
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

/**
 * One model's download: its state, the share done (null until the back end tells) and, after a
 * failure, the back end's reason (the text it also logs), shown beside "Download failed".
 */
interface ModelDownload {
  state: Ref<DownloadState>;
  progress: Ref<number | null>;
  reason: Ref<string | null>;
}

const modelDownload = (): ModelDownload => ({
  state: ref<DownloadState>('idle'),
  progress: ref<number | null>(null),
  reason: ref<string | null>(null),
});

export function useModelDownloads(capabilities: Ref<PlatformCapabilities>) {
  const modelReadiness = ref<ModelReadiness>({ state: 'not_downloaded', version: null, llmReady: false });
  const stt = modelDownload();
  const llm = modelDownload();
  const modelPromptActive = ref(false);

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

  // The row shows the failure until the next try; after a download the readiness is read again.
  async function download(row: ModelDownload, fetchModel: () => Promise<void>, failure: string) {
    row.state.value = 'downloading';
    row.progress.value = null;
    row.reason.value = null;
    try {
      await fetchModel();
    } catch (error) {
      logFailure(failure, error);
      row.reason.value = errorText(error, '') || null;
      row.state.value = 'error';
      return;
    }
    await refreshModelStatus();
    row.state.value = 'idle';
  }

  const downloadSpeechModels = () => download(stt, () => local.downloadStt(), 'STT model download failed');
  const downloadLanguageModel = () => download(llm, () => local.downloadLlm(), 'LLM model download failed');

  /** Starts the downloads of the models that are missing and not already coming. */
  function startNeededDownloads() {
    const { state, llmReady } = modelReadiness.value;
    if (state !== 'ready' && state !== 'unsupported' && stt.state.value !== 'downloading') void downloadSpeechModels();
    if (state !== 'unsupported' && !llmReady && llm.state.value !== 'downloading') void downloadLanguageModel();
  }

  /** The back end refused a recording for want of the models: fetch them, no questions asked. */
  async function onModelPrompt() {
    modelPromptActive.value = true;
    await refreshModelStatus();
    startNeededDownloads();
  }

  function setProgress(which: 'stt' | 'llm', payload: unknown) {
    if (typeof payload !== 'number' || Number.isNaN(payload)) return;
    (which === 'stt' ? stt : llm).progress.value = payload < 0 ? null : payload;
  }

  return {
    modelReadiness,
    sttDownloadState: stt.state,
    llmDownloadState: llm.state,
    sttProgress: stt.progress,
    llmProgress: llm.progress,
    sttDownloadReason: stt.reason,
    llmDownloadReason: llm.reason,
    modelPromptActive,
    refreshModelStatus,
    downloadSpeechModels,
    downloadLanguageModel,
    startNeededDownloads,
    onModelPrompt,
    setProgress,
  };
}
