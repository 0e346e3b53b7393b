// The About card's update state: the status line, the manual check, the automatic-check box and
// the back end's update events. Every check that announced itself ends with an event (a failed
// one, automatic too, with "update://error"); should that end never arrive, the checking state
// still ends after a time-out.
import { computed, ref } from 'vue';
import { update } from '@/lib/backendBridge';
import { logFailure } from './subscriptions';

/** The version the page carries. */
export const appVersion = '0.18.2';

/** Longer than the back end's feed request may take, so a check still running is not cut short. */
export const checkingTimeoutMs = 90_000;

/** How long ago the last check was, from the seconds since it. */
export function formatCheckAge(seconds: number): string {
  if (seconds < 60) return 'just now';
  if (seconds < 3600) return `${Math.floor(seconds / 60)}m ago`;
  if (seconds < 86400) return `${Math.floor(seconds / 3600)}h ago`;
  return `${Math.floor(seconds / 86400)}d ago`;
}

export function useUpdateStatus() {
  const isCheckingUpdate = ref(false);
  const autoCheckEnabled = ref(true);
  const updateAvailable = ref(false);
  const latestVersion = ref('');
  const lastCheckUnix = ref<number | null>(null);
  const skippedVersion = ref<string | null>(null);
  const updateError = ref('');
  let checkingTimer: ReturnType<typeof setTimeout> | undefined;

  const skippedKnown = computed(() => !updateAvailable.value && skippedVersion.value !== null && skippedVersion.value === latestVersion.value);

  const statusLine = computed(() => {
    if (isCheckingUpdate.value) return 'Checking…';
    if (updateAvailable.value) return `Update available: ${latestVersion.value}`;
    if (skippedKnown.value) return `Update ${skippedVersion.value} available (skipped)`;
    if (lastCheckUnix.value === null) return "You haven't checked yet.";
    return `You're up to date. Last checked: ${formatCheckAge(Date.now() / 1000 - lastCheckUnix.value)}`;
  });

  const statusClass = computed(() => {
    if (updateAvailable.value || skippedKnown.value) return 'status-available';
    return isCheckingUpdate.value ? 'status-checking' : 'status-ok';
  });

  function setChecking(on: boolean) {
    clearTimeout(checkingTimer);
    checkingTimer = undefined;
    isCheckingUpdate.value = on;
    if (on) {
      checkingTimer = setTimeout(() => {
        isCheckingUpdate.value = false;
        void refreshUpdateState().catch((error) => logFailure('Failed to load update state', error));
      }, checkingTimeoutMs);
    }
  }

  async function refreshUpdateState() {
    const state = await update.getState();
    autoCheckEnabled.value = state.auto_check_enabled !== false;
    lastCheckUnix.value = typeof state.last_check_unix === 'number' ? state.last_check_unix : null;
    skippedVersion.value = typeof state.skipped_version === 'string' ? state.skipped_version : null;
    const known = state.latest_known;
    if (known && typeof known.version === 'string') {
      latestVersion.value = known.version;
      updateAvailable.value = known.version !== skippedVersion.value;
    } else {
      latestVersion.value = '';
      updateAvailable.value = false;
    }
  }

  async function refreshQuietly() {
    try {
      await refreshUpdateState();
    } catch (error) {
      logFailure('Failed to load update state', error);
    }
  }

  async function checkForUpdates() {
    setChecking(true);
    updateError.value = '';
    try {
      await update.check(true);
    } catch (error) {
      updateError.value = String(error);
    }
    setChecking(false);
    await refreshQuietly();
  }

  async function showDetails() {
    updateError.value = '';
    try {
      await update.check(true);
    } catch (error) {
      updateError.value = String(error);
    }
  }

  async function setAutoCheck(value: boolean) {
    const previous = autoCheckEnabled.value;
    autoCheckEnabled.value = value;
    try {
      await update.setAutoCheck(value);
    } catch (error) {
      autoCheckEnabled.value = previous;
      updateError.value = String(error);
    }
  }

  async function onCheckEnded() {
    await refreshQuietly();
    setChecking(false);
  }

  function onError(payload: unknown) {
    const message = typeof payload === 'object' && payload !== null ? (payload as { message?: unknown }).message : '';
    updateError.value = typeof message === 'string' ? message : String(message ?? '');
    setChecking(false);
  }

  return {
    isCheckingUpdate,
    autoCheckEnabled,
    updateAvailable,
    latestVersion,
    lastCheckUnix,
    skippedVersion,
    updateError,
    skippedKnown,
    statusLine,
    statusClass,
    refreshUpdateState,
    checkForUpdates,
    showDetails,
    setAutoCheck,
    onChecking: () => setChecking(true),
    onCheckEnded,
    onError,
    dispose: () => clearTimeout(checkingTimer),
  };
}

export type UpdateStatus = ReturnType<typeof useUpdateStatus>;
