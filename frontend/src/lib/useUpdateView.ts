// The update window's state: the known update, the install's progress and the buttons' actions.
// The back end opens the window after a check; the view reads the known update once and then
// follows the check and download events.
import { computed, ref } from 'vue';
// The view's own error line is `errorText`; the host's helper reads here as failureText.
import { errorText as failureText, getCurrentWindow, listen, notInHostMessage, type UnlistenFn } from '@/host';
import { update } from '@/lib/backendBridge';
import { renderMarkdown } from '@/lib/markdown';
import type { KnownUpdate } from '@/types/records';

/** The front end's own version text, the same as the application configuration's. */
export const installedVersion = '0.18.2';

export const installFailedText = 'Download interrupted. Try again?';

export type UpdatePhase = 'idle' | 'downloading';

interface ProgressPayload {
  downloaded: number;
  total: number | null;
}

/** The failure of a page opened outside the desktop host, where there is nothing to read. */
function isOutsideHost(failure: unknown): boolean {
  if (failure === notInHostMessage) return true;
  return failure instanceof TypeError && failure.message.includes('invoke');
}

export function progressPercent(downloaded: number, total: number | null): number {
  if (!total) return 0;
  return Math.min(100, Math.floor((downloaded / total) * 100));
}

export function useUpdateView() {
  const known = ref<KnownUpdate | null>(null);
  const phase = ref<UpdatePhase>('idle');
  const errorText = ref('');
  const downloaded = ref(0);
  const total = ref<number | null>(null);
  let unlisteners: UnlistenFn[] = [];
  let mounted = true;

  const hasUpdate = computed(() => {
    const version = known.value?.version.trim() ?? '';
    return version !== '' && version !== installedVersion;
  });
  const mandatory = computed(() => known.value?.mandatory === true);
  const percent = computed(() => progressPercent(downloaded.value, total.value));
  const progressLabel = computed(() => (total.value ? `${percent.value}%` : 'Starting…'));
  const notesHtml = computed(() => {
    const notes = known.value?.notes ?? '';
    return notes.trim() === '' ? null : renderMarkdown(notes);
  });

  async function mount(): Promise<void> {
    try {
      const state = await update.getState();
      if (state.latest_known) known.value = state.latest_known;
    } catch (failure) {
      if (!isOutsideHost(failure)) errorText.value = failureText(failure);
    }
    const subscriptions: [string, (payload: unknown) => void][] = [
      ['update://available', (payload) => (known.value = payload as KnownUpdate)],
      ['update://none', () => (known.value = null)],
      [
        'update://download-progress',
        (payload) => {
          const progress = payload as ProgressPayload;
          downloaded.value = progress.downloaded;
          total.value = progress.total;
        },
      ],
    ];
    for (const [event, apply] of subscriptions) {
      if (!mounted) return;
      try {
        unlisteners.push(await listen(event, (message) => apply(message.payload)));
      } catch (failure) {
        if (!isOutsideHost(failure)) console.error('Failed to listen for ' + event, failureText(failure));
      }
    }
    // Unmounted while a subscription was being made: drop what was made.
    if (!mounted) unmount();
  }

  function unmount(): void {
    mounted = false;
    const pending = unlisteners;
    unlisteners = [];
    for (const unlisten of pending) void unlisten();
  }

  async function closeWindow(): Promise<void> {
    try {
      await getCurrentWindow().close();
    } catch (failure) {
      errorText.value = failureText(failure);
    }
  }

  async function install(): Promise<void> {
    errorText.value = '';
    phase.value = 'downloading';
    downloaded.value = 0;
    total.value = null;
    try {
      await update.installAndRelaunch();
    } catch (failure) {
      phase.value = 'idle';
      errorText.value = failure instanceof Error ? failure.message : installFailedText;
    }
  }

  async function skip(): Promise<void> {
    errorText.value = '';
    const version = known.value?.version;
    if (!version) return;
    try {
      await update.skipVersion(version);
    } catch (failure) {
      errorText.value = failureText(failure);
      return;
    }
    await closeWindow();
  }

  async function later(): Promise<void> {
    errorText.value = '';
    try {
      await update.snooze();
    } catch (failure) {
      errorText.value = failureText(failure);
      return;
    }
    await closeWindow();
  }

  return {
    known,
    phase,
    errorText,
    downloaded,
    total,
    hasUpdate,
    mandatory,
    percent,
    progressLabel,
    notesHtml,
    mount,
    unmount,
    install,
    skip,
    later,
    done: closeWindow,
  };
}
