import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeHost, removeFakeHost, type FakeHost } from '@/host/testing/fakeHost';
import {
  applyPermissionToggle,
  getMeetingEndReminderEnabled,
  getSilenceDetectionEnabled,
  loadRecordingSources,
  openMicrophoneSettings,
  requestMicrophoneAccess,
  requestScreenCaptureAccess,
  sourcesToMode,
} from '@/lib/useMeetingEndReminder';
import { clearPlatformCapabilitiesCache, defaultPlatformCapabilities, getPlatformCapabilities } from '@/lib/usePlatformCapabilities';
import { getAutoRecordEnabled, isAutoRecordSupported, setAutoRecordEnabled } from '@/lib/useAutoRecord';
import { getMeetingNotificationsEnabled, setMeetingNotificationsEnabled } from '@/lib/useMeetingNotifications';
import { capabilities } from '../support/fakeAudio';

let host: FakeHost;

beforeEach(() => {
  clearPlatformCapabilitiesCache();
  host = installFakeHost('settings');
  host.handle('platform_capabilities', () => capabilities(true));
});

afterEach(() => {
  removeFakeHost();
  vi.restoreAllMocks();
});

describe('loadRecordingSources', () => {
  type Stored = Record<string, unknown>;
  it.each<[string, Stored, boolean, { mic: boolean; systemAudio: boolean }, Stored]>([
    [
      'a fresh store records both and writes both',
      {},
      true,
      { mic: true, systemAudio: true },
      { recordMicEnabled: true, recordSystemAudioEnabled: true },
    ],
    ['a fresh store without system audio', {}, false, { mic: true, systemAudio: false }, { recordMicEnabled: true, recordSystemAudioEnabled: false }],
    [
      'the older key "mic" means the microphone only',
      { recordingMode: 'mic' },
      true,
      { mic: true, systemAudio: false },
      { recordingMode: 'mic', recordMicEnabled: true, recordSystemAudioEnabled: false },
    ],
    [
      'the older key with another value means both',
      { recordingMode: 'mic_and_system' },
      true,
      { mic: true, systemAudio: true },
      { recordingMode: 'mic_and_system', recordMicEnabled: true, recordSystemAudioEnabled: true },
    ],
    [
      'stored booleans win over the older key',
      { recordMicEnabled: false, recordSystemAudioEnabled: true, recordingMode: 'mic' },
      true,
      { mic: false, systemAudio: true },
      { recordMicEnabled: false, recordSystemAudioEnabled: true, recordingMode: 'mic' },
    ],
    [
      'system audio the platform lacks is written back off',
      { recordMicEnabled: true, recordSystemAudioEnabled: true },
      false,
      { mic: true, systemAudio: false },
      { recordMicEnabled: true, recordSystemAudioEnabled: false },
    ],
    [
      'a text value is replaced by a boolean',
      { recordMicEnabled: 'yes', recordSystemAudioEnabled: false },
      true,
      { mic: true, systemAudio: false },
      { recordMicEnabled: true, recordSystemAudioEnabled: false },
    ],
    [
      'one boolean stored, the other from the start point',
      { recordSystemAudioEnabled: false },
      true,
      { mic: true, systemAudio: false },
      { recordMicEnabled: true, recordSystemAudioEnabled: false },
    ],
  ])('%s', async (_, stored, systemAudio, sources, after) => {
    host.handle('platform_capabilities', () => capabilities(systemAudio));
    for (const [key, value] of Object.entries(stored)) host.store().set(key, value);
    expect(await loadRecordingSources()).toEqual(sources);
    expect(Object.fromEntries(host.store())).toEqual(after);
  });

  it('writes nothing when the store already holds what it answers', async () => {
    host.store().set('recordMicEnabled', true);
    host.store().set('recordSystemAudioEnabled', false);
    await loadRecordingSources();
    expect(host.argsOf('plugin:store|set')).toEqual([]);
  });

  it('passes a store failure on', async () => {
    host.fail('plugin:store|get', 'store is locked');
    await expect(loadRecordingSources()).rejects.toBe('store is locked');
  });
});

it.each([
  [{ mic: true, systemAudio: true }, 'mic_and_system'],
  [{ mic: true, systemAudio: false }, 'mic'],
  [{ mic: false, systemAudio: true }, 'system'],
  [{ mic: false, systemAudio: false }, null],
])('sourcesToMode(%j) is %s', (sources, mode) => {
  expect(sourcesToMode(sources)).toBe(mode);
});

describe('applyPermissionToggle', () => {
  function flow(granted: boolean | 'throws', persistFails = false) {
    const calls: string[] = [];
    return {
      calls,
      flow: {
        ensurePermission: async () => {
          calls.push('ask');
          if (granted === 'throws') throw new Error('no device');
          return granted;
        },
        openSettings: async () => void calls.push('settings'),
        persist: async (value: boolean) => {
          calls.push(`persist ${value}`);
          if (persistFails) throw 'disk full';
        },
      },
    };
  }

  it.each([
    ['on and granted', true, true, false, { enabled: true, status: 'granted' }, ['ask', 'persist true']],
    ['on and denied: stays on, opens the settings', true, false, false, { enabled: true, status: 'denied' }, ['ask', 'settings', 'persist true']],
    ['on and the request fails', true, 'throws', false, { enabled: true, status: 'denied' }, ['ask', 'persist true']],
    ['off asks nothing', false, true, false, { enabled: false, status: '' }, ['persist false']],
    ['a failed save returns to the previous value', true, true, true, { enabled: false, status: 'granted' }, ['ask', 'persist true']],
  ] as const)('%s', async (_, value, granted, persistFails, result, calls) => {
    const toggle = flow(granted, persistFails);
    expect(await applyPermissionToggle(value, !value, toggle.flow)).toEqual(result);
    expect(toggle.calls).toEqual(calls);
  });

  it('opens the microphone settings page of the platform when access is denied', async () => {
    await applyPermissionToggle(true, false, {
      ensurePermission: async () => false,
      openSettings: openMicrophoneSettings,
      persist: async () => {},
    });
    expect(host.argsOf('plugin:opener|open_url')).toEqual([{ url: 'settings:microphone' }]);
  });
});

describe('access requests never fail', () => {
  it('releases the microphone at once and answers true', async () => {
    const stop = vi.fn();
    vi.stubGlobal('navigator', { mediaDevices: { getUserMedia: async () => ({ getTracks: () => [{ stop }, { stop }] }) } });
    try {
      expect(await requestMicrophoneAccess()).toBe(true);
      expect(stop).toHaveBeenCalledTimes(2);
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it('answers false for a refused microphone', async () => {
    vi.stubGlobal('navigator', { mediaDevices: { getUserMedia: async () => Promise.reject(new Error('NotAllowedError')) } });
    try {
      expect(await requestMicrophoneAccess()).toBe(false);
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it.each([
    ['the back end answers true', () => true, true],
    ['the back end answers something else', () => 'yes', false],
    [
      'the call fails',
      () => {
        throw 'boom';
      },
      false,
    ],
  ])('screen capture: %s', async (_, answer, expected) => {
    host.handle('request_screen_capture_permission', answer);
    expect(await requestScreenCaptureAccess()).toBe(expected);
  });

  it.each([
    ['supported and the back end agrees', true, () => true, true],
    ['the platform lacks it: the back end is not asked', false, () => true, false],
    [
      'the call fails',
      true,
      () => {
        throw 'no';
      },
      false,
    ],
  ])('auto record: %s', async (_, supported, answer, expected) => {
    host.handle('platform_capabilities', () => ({ ...capabilities(), autoRecord: { supported } }));
    host.handle('auto_record_supported', answer);
    expect(await isAutoRecordSupported()).toBe(expected);
    if (!supported) expect(host.argsOf('auto_record_supported')).toHaveLength(0);
  });
});

describe('default-on switches', () => {
  const readers: [string, () => Promise<boolean>][] = [
    ['silenceDetectionEnabled', getSilenceDetectionEnabled],
    ['meetingEndReminderEnabled', getMeetingEndReminderEnabled],
    ['autoRecordEnabled', getAutoRecordEnabled],
    ['meetingNotificationsEnabled', getMeetingNotificationsEnabled],
  ];
  it.each(
    readers.flatMap(
      ([key, read]) =>
        [
          [key, read, undefined, true],
          [key, read, false, false],
          [key, read, 'false', true],
          [key, read, 0, true],
          [key, read, true, true],
        ] as const,
    ),
  )('%s holding %j reads %s', async (key, read, stored, expected) => {
    if (stored !== undefined) host.store().set(key, stored);
    expect(await read()).toBe(expected);
  });

  it.each([
    ['autoRecordEnabled', setAutoRecordEnabled, 'auto-record-sync'],
    ['meetingNotificationsEnabled', setMeetingNotificationsEnabled, 'meeting-notifications-sync'],
  ] as const)('writing %s tells the main window afterwards', async (key, write, event) => {
    await write(false);
    expect(host.store().get(key)).toBe(false);
    expect(host.emitted).toEqual([{ event, payload: null, target: null }]);
  });
});

describe('getPlatformCapabilities', () => {
  it('outside the desktop host answers the default record without asking', async () => {
    removeFakeHost();
    expect(await getPlatformCapabilities()).toEqual(defaultPlatformCapabilities());
    expect(defaultPlatformCapabilities().systemAudio.supported).toBe(false);
  });

  it('asks the back end once per window, a failed answer included', async () => {
    host.fail('platform_capabilities', 'not ready');
    await expect(getPlatformCapabilities()).rejects.toBe('not ready');
    host.handle('platform_capabilities', () => capabilities());
    await expect(getPlatformCapabilities()).rejects.toBe('not ready');
    expect(host.argsOf('platform_capabilities')).toHaveLength(1);
  });
});
