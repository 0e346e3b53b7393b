// Records that the back end's commands exchange with the page, as the commands write them.

export interface OAuthResult {
  success: boolean | null;
  sessionToken: string | null;
  error: string | null;
}

export interface SessionInfo {
  sessionToken: string;
}

export interface ApiResponse<T = unknown> {
  /** HTTP status. */
  status: number;
  /** The parsed JSON body; null when the body is not JSON. */
  data: T | null;
}

export interface DesktopConfig {
  pusherKey: string;
  pusherCluster: string;
  /** An https origin without a trailing slash. */
  webAppBaseUrl: string;
}

export interface PlatformCapabilities {
  os: string;
  localBackend: { supported: boolean; engine: string | null };
  systemAudio: { supported: boolean; settingsUrl: string | null };
  autoRecord: { supported: boolean };
  nativeShare: { supported: boolean };
  notificationSettingsUrl: string | null;
  microphoneSettingsUrl: string | null;
}

export interface KnownUpdate {
  version: string;
  /** Empty when the release has none. */
  notes: string;
  mandatory: boolean;
}

// The update state keeps the back end's snake_case field names.
export interface UpdateState {
  last_check_unix: number | null;
  latest_known: KnownUpdate | null;
  auto_check_enabled: boolean;
  skipped_version: string | null;
  snoozed_until_unix: number | null;
}

export interface LocalModelStatus {
  state: 'ready' | 'not_downloaded';
  version: string | null;
  llmReady: boolean;
}

export type RecordingStatus = 'recording' | 'transcribing' | 'done' | 'failed';

export interface LocalTranscriptionResult {
  backend: 'local';
  id: string;
  title: string;
  status: RecordingStatus;
}

export interface LocalRecordingSummary {
  id: string;
  title: string;
  createdAt: string;
  /** Whole seconds. */
  durationSeconds: number;
  status: RecordingStatus;
  lastClipEndAt?: string | null;
  hasAudio: boolean;
  hasNote: boolean;
  hasTranscript: boolean;
}

export interface RecordingStatusReport {
  status: RecordingStatus;
  hasTranscript: boolean;
  hasNote: boolean;
  notesStatus: 'pending' | 'ready' | 'failed';
}

export interface PendingUploadMeta {
  /** The key of the buffered files (ISO time text). */
  createdAt: string;
  startAt?: string | null;
  endAt: string;
  /** Whole seconds. */
  durationSeconds: number;
  meetingId?: number | null;
}
