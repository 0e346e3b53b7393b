// The settings view's account: the signed-in state that the back end confirms, the profile line,
// the browser sign-in with its cancellation, signing out and the sign-in banner.
import { computed, ref } from 'vue';
import { api, auth, signInCanceledMessage } from '@/lib/backendBridge';
import { broadcastMeetingNotificationsSync } from '@/lib/useMeetingNotifications';
import { accountInitials, probeAvatar, type ImageLoader } from './avatar';
import { logFailure } from './subscriptions';

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

const text = (value: unknown) => (typeof value === 'string' ? value : '');

/** What a thrown failure says, or `fallback` when it says nothing. */
export function failureText(error: unknown, fallback: string): string {
  if (typeof error === 'string' && error !== '') return error;
  if (error instanceof Error && error.message !== '') return error.message;
  return fallback;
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
    isSigningIn.value = true;
    signInError.value = '';
    try {
      const result = await auth.googleSignIn();
      if (result.error) {
        if (result.error !== signInCanceledMessage) signInError.value = result.error;
        return;
      }
      isSignedIn.value = true;
      signInPromptActive.value = false;
      await loadProfile();
      broadcastMeetingNotificationsSync().catch((error) =>
        logFailure('Failed to sync notifications after sign-in', error),
      );
    } catch (error) {
      signInError.value = failureText(error, 'Sign in failed');
    } finally {
      isSigningIn.value = false;
    }
  }

  async function cancelSignIn() {
    try {
      await auth.cancelSignIn();
    } catch {
      // The waiting sign-in ends by itself; nothing to tell the user.
    }
  }

  async function signOut() {
    try {
      await auth.signOut();
    } catch (error) {
      logFailure('Failed to sign out', error);
      return;
    }
    clearAccount();
    broadcastMeetingNotificationsSync().catch((error) =>
      logFailure('Failed to sync notifications after sign-out', error),
    );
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
    onSignInPrompt: () => (signInPromptActive.value = true),
    onSignedIn,
  };
}

export type Account = ReturnType<typeof useAccount>;
