import { invoke } from './core';

export type NotificationPermission = 'granted' | 'denied';

export function isPermissionGranted(): Promise<boolean> {
  return invoke<boolean>('plugin:notification|is_permission_granted');
}

export function requestPermission(): Promise<NotificationPermission> {
  return invoke<NotificationPermission>('plugin:notification|request_permission');
}

export async function sendNotification(options: { title: string; body: string }): Promise<void> {
  await invoke('plugin:notification|notify', { options: { title: options.title, body: options.body } });
}
