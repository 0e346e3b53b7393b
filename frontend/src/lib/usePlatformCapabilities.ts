// What this platform offers (local back end, system audio, automatic recording, settings pages).
// Each window asks the back end once and keeps the answer for its lifetime.
import { isInHost, openUrl as hostOpenUrl } from '@/host';
import { platformCapabilities } from '@/lib/backendBridge';
import type { PlatformCapabilities } from '@/types/records';

export type { PlatformCapabilities };

/** The record of a page opened outside the desktop host: nothing is supported. */
export function defaultPlatformCapabilities(): PlatformCapabilities {
  return {
    os: 'linux',
    localBackend: { supported: false, engine: null },
    systemAudio: { supported: false, settingsUrl: null },
    autoRecord: { supported: false },
    nativeShare: { supported: false },
    notificationSettingsUrl: null,
    microphoneSettingsUrl: null,
  };
}

// The first call's promise, failed or not, answers every later call of this window.
let cached: Promise<PlatformCapabilities> | null = null;

export function getPlatformCapabilities(): Promise<PlatformCapabilities> {
  if (!isInHost()) return Promise.resolve(defaultPlatformCapabilities());
  cached ??= platformCapabilities();
  return cached;
}

/** Forgets the kept answer; only tests need this (a window never asks twice). */
export function clearPlatformCapabilitiesCache(): void {
  cached = null;
}

/** Opens an address or a system settings page with the system's handler (or the named program). */
export function openUrl(address: string, application?: string): Promise<void> {
  return hostOpenUrl(address, application);
}
