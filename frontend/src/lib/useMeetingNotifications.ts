// The meeting-notification switch and the notification permission. The hidden main window answers
// the sync event by telling the back end to start or stop the notification channel.
import { emit, isPermissionGranted, requestPermission } from '@/host';
import { settings } from '@/lib/backendBridge';
import { getPlatformCapabilities, openUrl } from '@/lib/usePlatformCapabilities';

export const meetingNotificationsSyncEvent = 'meeting-notifications-sync';

/** On unless the store holds exactly false. */
export async function getMeetingNotificationsEnabled(): Promise<boolean> {
  return (await (await settings()).get('meetingNotificationsEnabled')) !== false;
}

export async function setMeetingNotificationsEnabled(value: boolean): Promise<void> {
  await (await settings()).set('meetingNotificationsEnabled', value);
  await broadcastMeetingNotificationsSync();
}

/** Fire and forget: the sender does not wait for the main window's reaction. */
export async function broadcastMeetingNotificationsSync(): Promise<void> {
  await emit(meetingNotificationsSyncEvent);
}

// The web view's own permission state; "default" (never decided) when it has none.
function pagePermission(): NotificationPermission {
  return typeof Notification === 'undefined' ? 'default' : Notification.permission;
}

async function permissionGranted(): Promise<boolean> {
  const state = pagePermission();
  if (state === 'default') return isPermissionGranted();
  return state === 'granted';
}

/** True when notifications may be shown, asking the user when that was never decided. */
export async function ensureNotificationPermission(): Promise<boolean> {
  if (await permissionGranted()) return true;
  return (await requestPermission()) === 'granted';
}

export async function openNotificationSettings(): Promise<void> {
  const url = (await getPlatformCapabilities()).notificationSettingsUrl;
  if (url) await openUrl(url);
}
