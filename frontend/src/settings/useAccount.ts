// The settings view's account: the signed-in state that the back end confirms, the profile line,
// the browser sign-in with its cancellation, signing out and the sign-in banner.
import { computed, ref, type Ref } from 'vue';
import { errorText } from '@/host';
import { api, auth, signInCanceledMessage } from '@/lib/backendBridge';
import { broadcastMeetingNotificationsSync } from '@/lib/useMeetingNotifications';
import { accountInitials, probeAvatar, type ImageLoader } from './avatar';
import { logFailure } from './subscriptions';

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

const text = (value: unknown) => (typeof value === 'string' ? value : '');

/**
 * One Google sign-in through the service: `busy` and `error` follow it, a canceled sign-in
 * shows no error, and `signedIn` runs once the service has accepted it (after the meeting
 * notifications were told to sync).
 */
export async function runGoogleSignIn(busy: Ref<boolean>, error: Ref<string>, signedIn: () => Promise<void>) {
  busy.value = true;
  error.value = '';
  try {
    const result = await auth.googleSignIn();
    if (result.error) {
      if (result.error !== signInCanceledMessage) error.value = result.error;
      return;
    }
    broadcastMeetingNotificationsSync().catch((failure) => logFailure('Failed to sync notifications after sign-in', failure));
    await signedIn();
  } catch (failure) {
    error.value = errorText(failure, 'Sign in failed');
  } finally {
    busy.value = false;
  }
}

/** Ends a waiting sign-in; it also ends by itself, so a failure here tells the user nothing. */
export async function cancelGoogleSignIn() {
  try {
    await auth.cancelSignIn();
  } catch {
    // nothing to tell
  }
}

export function useAccount(loadAvatar?: ImageLoader) {
  const isSignedIn = ref(false);
  const isSigningIn = ref(false);
  const signInError = ref('');
  const accountName = ref('');
  const accountEmail = ref('');
  const accountAvatarUrl = ref('');
  const signInPromptActive = ref(false);
  const initials = computed(() => accountInitials(accountName.value, accountEmail.value));

  function clearAccount() {
    isSignedIn.value = false;
    accountName.value = '';
    accountEmail.value = '';
    accountAvatarUrl.value = '';
  }

  async function loadProfile() {
    try {
      const me = await api.request('GET', '/auth/me');
      if (isRecord(me.data)) {
        accountName.value = text(me.data.full_name);
        accountEmail.value = text(me.data.email);
      }
    } catch {
      // The name and address keep what they had.
    }
    try {
      const avatar = await api.request('GET', '/users/google-avatar');
      const url = isRecord(avatar.data) ? text(avatar.data.avatar) : '';
      accountAvatarUrl.value = url ? await probeAvatar(url, loadAvatar) : '';
    } catch {
      accountAvatarUrl.value = '';
    }
  }

  async function refreshAccount() {
    try {
      const session = await auth.checkSession();
      if (session === null) {
        clearAccount();
        return;
      }
      isSignedIn.value = true;
      await loadProfile();
    } catch (error) {
      clearAccount();
      logFailure('Failed to refresh signed-in account', error);
    }
  }

  async function signIn() {
    await runGoogleSignIn(isSigningIn, signInError, async () => {
      isSignedIn.value = true;
      signInPromptActive.value = false;
      await loadProfile();
    });
  }

  const cancelSignIn = cancelGoogleSignIn;

  async function signOut() {
    try {
      await auth.signOut();
    } catch (error) {
      logFailure('Failed to sign out', error);
      return;
    }
    clearAccount();
    broadcastMeetingNotificationsSync().catch((error) => logFailure('Failed to sync notifications after sign-out', error));
  }

  async function onSignedIn() {
    await refreshAccount();
    signInPromptActive.value = false;
  }

  return {
    isSignedIn,
    isSigningIn,
    signInError,
    accountName,
    accountEmail,
    accountAvatarUrl,
    signInPromptActive,
    initials,
    refreshAccount,
    loadProfile,
    signIn,
    cancelSignIn,
    signOut,
    /** The picture did not load after all: the initials stand in. */
    dropAvatar: () => (accountAvatarUrl.value = ''),
    onSignInPrompt: () => (signInPromptActive.value = true),
    onSignedIn,
  };
}

export type Account = ReturnType<typeof useAccount>;
