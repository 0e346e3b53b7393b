// The settings view's switches: the two recording sources with their permission flows, automatic
// recording, silence detection, meeting-prep notifications and the meeting stop reminder. Every
// switch shows its new value at once and returns to the old one when the write fails.
import { ref, type Ref } from 'vue';
import { getAutoRecordEnabled, isAutoRecordSupported, setAutoRecordEnabled } from '@/lib/useAutoRecord';
import {
  applyPermissionToggle,
  getMeetingEndReminderEnabled,
  getSilenceDetectionEnabled,
  loadRecordingSources,
  openMicrophoneSettings,
  openSystemAudioSettings,
  requestMicrophoneAccess,
  requestScreenCaptureAccess,
  setMeetingEndReminderEnabled,
  setRecordMicEnabled,
  setRecordSystemAudioEnabled,
  setSilenceDetectionEnabled,
  type PermissionStatus,
} from '@/lib/useMeetingEndReminder';
import {
  ensureNotificationPermission,
  getMeetingNotificationsEnabled,
  openNotificationSettings,
  setMeetingNotificationsEnabled,
} from '@/lib/useMeetingNotifications';
import { logFailure } from './subscriptions';

export function useRecordingSettings() {
  const micEnabled = ref(true);
  const systemAudioEnabled = ref(true);
  const permissionBusy = ref(false);
  const micPermissionStatus = ref<PermissionStatus>('');
  const systemAudioPermissionStatus = ref<PermissionStatus>('');
  const autoRecordAvailable = ref(true);
  const autoRecordEnabled = ref(true);
  const silenceDetectionEnabled = ref(true);
  const meetingNotificationsEnabled = ref(true);
  const notificationPermissionStatus = ref<PermissionStatus>('');
  const meetingEndReminderEnabled = ref(true);

  /** Each value is taken as it arrives, so a failure part-way keeps the rest at their defaults. */
  async function load() {
    const sources = await loadRecordingSources();
    micEnabled.value = sources.mic;
    systemAudioEnabled.value = sources.systemAudio;
    autoRecordAvailable.value = await isAutoRecordSupported();
    autoRecordEnabled.value = await getAutoRecordEnabled();
    silenceDetectionEnabled.value = await getSilenceDetectionEnabled();
    meetingEndReminderEnabled.value = await getMeetingEndReminderEnabled();
  }

  async function loadMeetingNotifications() {
    meetingNotificationsEnabled.value = await getMeetingNotificationsEnabled();
  }

  async function toggleSource(value: boolean, shown: Ref<boolean>, status: Ref<PermissionStatus>, flow: Parameters<typeof applyPermissionToggle>[2]) {
    if (permissionBusy.value) return;
    permissionBusy.value = true;
    const previous = shown.value;
    shown.value = value;
    try {
      const result = await applyPermissionToggle(value, previous, flow);
      shown.value = result.enabled;
      status.value = result.status;
    } finally {
      permissionBusy.value = false;
    }
  }

  const setMic = (value: boolean) =>
    toggleSource(value, micEnabled, micPermissionStatus, {
      ensurePermission: requestMicrophoneAccess,
      openSettings: openMicrophoneSettings,
      persist: setRecordMicEnabled,
    });

  const setSystemAudio = (value: boolean) =>
    toggleSource(value, systemAudioEnabled, systemAudioPermissionStatus, {
      ensurePermission: requestScreenCaptureAccess,
      openSettings: openSystemAudioSettings,
      persist: setRecordSystemAudioEnabled,
    });

  async function writeSwitch(shown: Ref<boolean>, value: boolean, write: (value: boolean) => Promise<void>) {
    const previous = shown.value;
    shown.value = value;
    try {
      await write(value);
    } catch {
      shown.value = previous;
    }
  }

  async function setMeetingNotifications(value: boolean) {
    const previous = meetingNotificationsEnabled.value;
    meetingNotificationsEnabled.value = value;
    if (value) {
      try {
        const granted = await ensureNotificationPermission();
        notificationPermissionStatus.value = granted ? 'granted' : 'denied';
        if (!granted) await openNotificationSettings();
      } catch (error) {
        notificationPermissionStatus.value = 'denied';
        logFailure('Notification permission flow failed', error);
      }
    } else {
      notificationPermissionStatus.value = '';
    }
    try {
      await setMeetingNotificationsEnabled(value);
    } catch {
      meetingNotificationsEnabled.value = previous;
    }
  }

  return {
    micEnabled,
    systemAudioEnabled,
    permissionBusy,
    micPermissionStatus,
    systemAudioPermissionStatus,
    autoRecordAvailable,
    autoRecordEnabled,
    silenceDetectionEnabled,
    meetingNotificationsEnabled,
    notificationPermissionStatus,
    meetingEndReminderEnabled,
    load,
    loadMeetingNotifications,
    setMic,
    setSystemAudio,
    setAutoRecord: (value: boolean) => writeSwitch(autoRecordEnabled, value, setAutoRecordEnabled),
    setSilenceDetection: (value: boolean) => writeSwitch(silenceDetectionEnabled, value, setSilenceDetectionEnabled),
    setMeetingEndReminder: (value: boolean) => writeSwitch(meetingEndReminderEnabled, value, setMeetingEndReminderEnabled),
    setMeetingNotifications,
  };
}

export type RecordingSettings = ReturnType<typeof useRecordingSettings>;
