// The recorder's settings: which sources it records, silence detection and the meeting-end
// reminder, with the permission flows of the two source toggles of the settings view.
import { recorder, settings } from '@/lib/backendBridge';
import { getPlatformCapabilities, openUrl } from '@/lib/usePlatformCapabilities';

export interface RecordingSources {
  mic: boolean;
  systemAudio: boolean;
}

export type RecordingMode = 'mic_and_system' | 'mic' | 'system';

export type PermissionStatus = 'granted' | 'denied' | '';

/** A default-on switch is off only when it holds exactly false. */
async function readSwitch(key: string): Promise<boolean> {
  return (await (await settings()).get(key)) !== false;
}

async function write(key: string, value: unknown): Promise<void> {
  await (await settings()).set(key, value);
}

/**
 * The sources the recorder uses. The two boolean keys win; an older store with only
 * `recordingMode` ("mic": microphone only, else both) is read when they are missing; a fresh store
 * records the microphone and, where the platform has it, the system audio. Keys that were not
 * booleans, and a system-audio key the platform cannot honour, are written back normalised;
 * `recordingMode` is left as it is.
 */
export async function loadRecordingSources(): Promise<RecordingSources> {
  const [store, capabilities] = await Promise.all([settings(), getPlatformCapabilities()]);
  const [storedMic, storedSystem, legacyMode] = await Promise.all([
    store.get('recordMicEnabled'),
    store.get('recordSystemAudioEnabled'),
    store.get('recordingMode'),
  ]);
  const supported = capabilities.systemAudio.supported === true;

  let start: RecordingSources;
  if (typeof storedMic === 'boolean' && typeof storedSystem === 'boolean') {
    start = { mic: storedMic, systemAudio: storedSystem };
  } else if (legacyMode !== undefined && legacyMode !== null) {
    start = legacyMode === 'mic' ? { mic: true, systemAudio: false } : { mic: true, systemAudio: true };
  } else {
    start = { mic: true, systemAudio: supported };
  }

  const sources: RecordingSources = {
    mic: typeof storedMic === 'boolean' ? storedMic : start.mic,
    systemAudio: !supported ? false : typeof storedSystem === 'boolean' ? storedSystem : start.systemAudio,
  };

  const writes: Promise<void>[] = [];
  if (typeof storedMic !== 'boolean') writes.push(store.set('recordMicEnabled', sources.mic));
  if (typeof storedSystem !== 'boolean' || storedSystem !== sources.systemAudio) {
    writes.push(store.set('recordSystemAudioEnabled', sources.systemAudio));
  }
  await Promise.all(writes);
  return sources;
}

/** Both sources, one of them, or null when nothing would be recorded. */
export function sourcesToMode(sources: RecordingSources): RecordingMode | null {
  if (sources.mic && sources.systemAudio) return 'mic_and_system';
  if (sources.mic) return 'mic';
  if (sources.systemAudio) return 'system';
  return null;
}

export const setRecordMicEnabled = (value: boolean) => write('recordMicEnabled', value);

export const setRecordSystemAudioEnabled = (value: boolean) => write('recordSystemAudioEnabled', value);

export interface PermissionFlow {
  ensurePermission: () => Promise<boolean>;
  openSettings: () => Promise<void> | void;
  persist: (value: boolean) => Promise<void>;
}

/**
 * Switching a source on asks for its permission first and, when refused, opens the system's
 * settings page; the switch is saved on either way. A failed save answers the previous value so the
 * toggle returns to it. Never fails.
 */
export async function applyPermissionToggle(
  value: boolean,
  previous: boolean,
  flow: PermissionFlow,
): Promise<{ enabled: boolean; status: PermissionStatus }> {
  let status: PermissionStatus = '';
  if (value) {
    try {
      status = (await flow.ensurePermission()) ? 'granted' : 'denied';
      if (status === 'denied') await flow.openSettings();
    } catch {
      status = 'denied';
    }
  }
  try {
    await flow.persist(value);
  } catch {
    return { enabled: previous, status };
  }
  return { enabled: value, status };
}

/** True when the web view hands out a microphone stream (which is released at once). */
export async function requestMicrophoneAccess(): Promise<boolean> {
  try {
    await getPlatformCapabilities();
    const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
    for (const track of stream.getTracks()) track.stop();
    return true;
  } catch {
    return false;
  }
}

/** The back end's answer (system audio needs no permission here); false when the call fails. */
export async function requestScreenCaptureAccess(): Promise<boolean> {
  try {
    return (await recorder.requestScreenCapturePermission()) === true;
  } catch {
    return false;
  }
}

export async function openMicrophoneSettings(): Promise<void> {
  const url = (await getPlatformCapabilities()).microphoneSettingsUrl;
  if (url) await openUrl(url);
}

export async function openSystemAudioSettings(): Promise<void> {
  const url = (await getPlatformCapabilities()).systemAudio.settingsUrl;
  if (url) await openUrl(url);
}

export const getSilenceDetectionEnabled = () => readSwitch('silenceDetectionEnabled');

export const setSilenceDetectionEnabled = (value: boolean) => write('silenceDetectionEnabled', value);

export const getMeetingEndReminderEnabled = () => readSwitch('meetingEndReminderEnabled');

export const setMeetingEndReminderEnabled = (value: boolean) => write('meetingEndReminderEnabled', value);
