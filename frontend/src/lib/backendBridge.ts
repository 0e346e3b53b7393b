// The views' link to the native back end: one async function per back-end operation. Each builds
// the command's argument object and hands the reply back unchanged; a failed command rejects
// with the back end's message text (a plain string).
import { getCurrentWindow, invoke, listen, load, open, type HostEvent, type Store, type StoreOptions } from '@/host';
import type {
  ApiResponse,
  DesktopConfig,
  LocalModelStatus,
  LocalRecordingSummary,
  LocalTranscriptionResult,
  OAuthResult,
  PendingUploadMeta,
  PlatformCapabilities,
  RecordingStatusReport,
  SessionInfo,
  UpdateState,
} from '@/types/records';

/** Page-to-page event a window sends after a successful sign-in; other windows refresh their account. */
export const signedInEvent = 'auth://signed-in';

/** Error text of a cancelled sign-in; views do not show it as an error. */
export const signInCanceledMessage = 'Sign-in canceled';

/** Bytes for the back end. They travel as binary attachments, read like a JSON array of byte values. */
export type Bytes = Uint8Array | ArrayBuffer;

/** The two recording back ends; "morva" is the cloud one. */
export type BackendName = 'local' | 'morva';

/** `googleSignIn`'s answer: the outcome event's payload, or only the error of a failed start. */
export type SignInResult = OAuthResult | Pick<OAuthResult, 'error'>;

/** Audio for the back end: the recorder's Blob, or bytes. */
export type AudioData = Bytes | Blob;

// The host sends bytes from where they are, after the call began, so what is sent must not change
// until then. A Blob is read into a buffer that nothing else holds, and that buffer is sent as it
// is (one copy of a recording, not two); bytes a caller hands in are copied, so a caller that
// reuses its buffer cannot change audio already handed over. Bytes are sent without waiting.
function withBytes<T>(data: AudioData, send: (bytes: Uint8Array) => Promise<T>): Promise<T> {
  if (data instanceof Blob) return data.arrayBuffer().then((buffer) => send(new Uint8Array(buffer)));
  return send(data instanceof ArrayBuffer ? new Uint8Array(data.slice(0)) : new Uint8Array(data));
}

export const auth = {
  /**
   * Starts a browser sign-in and resolves with its outcome. The listener for the outcome is started
   * before the command, so a result cannot be missed, and stopped whatever happens.
   */
  async googleSignIn(): Promise<SignInResult> {
    let deliver!: (result: OAuthResult) => void;
    const outcome = new Promise<OAuthResult>((resolve) => (deliver = resolve));
    const unlisten = await listen<OAuthResult>('oauth-result', (event: HostEvent<OAuthResult>) => deliver(event.payload), {
      target: { kind: 'Window', label: getCurrentWindow().label },
    });
    try {
      const started = await invoke<OAuthResult | null>('google_sign_in');
      if (started?.error) return { error: started.error };
      return await outcome;
    } finally {
      await unlisten();
    }
  },
  cancelSignIn: () => invoke<void>('cancel_google_sign_in'),
  checkSession: () => invoke<SessionInfo | null>('check_session'),
  signOut: () => invoke<void>('sign_out'),
};

export const api = {
  request: <T = unknown>(method: string, path: string, body?: unknown) => invoke<ApiResponse<T>>('api_request', { method, path, body: body ?? null }),
  /** Uploads bytes to a presigned address; resolves with the HTTP status. */
  putPresigned: (url: string, data: AudioData, contentType: string) =>
    withBytes(data, (bytes) => invoke<number>('put_presigned', { url, data: bytes, contentType })),
  /** The meeting's audio as raw bytes. */
  fetchMeetingAudio: (meetingId: number | string, transcriptId?: string | null) =>
    invoke<ArrayBuffer>('fetch_meeting_audio', { meetingId: String(meetingId), transcriptId: transcriptId ?? null }),
};

export const update = {
  check: (force = false) => invoke<void>('update_check', { force }),
  /** Never resolves on success: the program restarts into the new version. */
  installAndRelaunch: () => invoke<void>('update_install_and_relaunch'),
  skipVersion: (version: string) => invoke<void>('update_skip_version', { version }),
  snooze: () => invoke<void>('update_snooze'),
  setAutoCheck: (enabled: boolean) => invoke<void>('update_set_auto_check', { enabled }),
  getState: () => invoke<UpdateState>('update_get_state'),
};

export const local = {
  /** Stores and transcribes a finished recording; resolves after the transcription. */
  finalizeRecording: (
    audio: AudioData,
    title: string,
    createdAt: string,
    durationSeconds: number,
    appendTo?: string | null,
    forceNew?: boolean | null,
  ) =>
    withBytes(audio, (bytes) =>
      invoke<LocalTranscriptionResult>('local_finalize_recording', {
        audio: bytes,
        title,
        createdAt,
        durationSeconds,
        appendTo: appendTo ?? null,
        forceNew: forceNew ?? null,
      }),
    ),
  listRecordings: () => invoke<LocalRecordingSummary[]>('list_local_recordings'),
  recordingIdForStart: (createdAt: string, forceNew: boolean) => invoke<string>('local_recording_id_for_start', { createdAt, forceNew }),
  recordingStatus: (id: string) => invoke<RecordingStatusReport>('local_recording_status', { id }),
  retryTranscription: (id: string) => invoke<LocalTranscriptionResult>('retry_local_transcription', { id }),
  retryNotes: (id: string) => invoke<void>('retry_local_notes', { id }),
  /** The recording's audio as raw bytes. */
  readRecordingAudio: (id: string) => invoke<ArrayBuffer>('read_recording_audio', { id }),
  /** "" when the recording has no note. */
  readRecordingNote: (id: string) => invoke<string>('read_recording_note', { id }),
  writeRecordingNote: (id: string, markdown: string) => invoke<void>('write_recording_note', { id, markdown }),
  /** "" when the note has no title. */
  readRecordingNoteTitle: (id: string) => invoke<string>('read_recording_note_title', { id }),
  writeRecordingNoteTitle: (id: string, title: string) => invoke<void>('write_recording_note_title', { id, title }),
  readRecordingFile: (id: string, kind: 'note' | 'transcript') => invoke<string | null>('read_recording_file', { id, kind }),
  renameRecording: (id: string, title: string) => invoke<void>('rename_local_recording', { id, title }),
  modelStatus: () => invoke<LocalModelStatus>('local_model_status'),
  /** Resolves once the download has finished. */
  downloadStt: () => invoke<void>('download_local_stt'),
  /** Resolves once the download has finished. */
  downloadLlm: () => invoke<void>('download_local_llm'),
};

export const pending = {
  /** Keeps a recording's audio for a later upload; resolves with the pending id. */
  bufferAudio: (audio: AudioData, meta: PendingUploadMeta) =>
    withBytes(audio, (bytes) => invoke<string>('buffer_pending_audio', { audio: bytes, meta })),
  discardAudio: (createdAt: string) => invoke<void>('discard_pending_audio', { createdAt }),
  /** Oldest first. */
  list: () => invoke<PendingUploadMeta[]>('list_pending_uploads'),
  /** The buffered audio of these keys joined in the given order, as raw bytes. */
  combine: (createdAtKeys: string[]) => invoke<ArrayBuffer>('combine_pending_audio', { createdAtKeys }),
  reveal: (createdAt: string) => invoke<void>('reveal_pending_upload', { createdAt }),
};

/** What the back end keeps beside a recording's draft: what its finalize needs. */
export interface DraftRecord {
  /** The capture's start; names the draft. */
  startedAt: string;
  /** The recording's start, the finalize's key (a continued capture keeps the first). */
  recordingStartedAt: string;
  title: string;
  backend: BackendName;
  durationSeconds: number;
  meetingId?: number;
  appendTo?: string;
  forceNew?: boolean;
}

/** What a recorder page lost mid-recording had handed over: its record, its MP3 as Base64. */
export interface LostRecordingAnswer extends DraftRecord {
  audio: string;
}

/** The levels of the program's log. */
export type LogLevel = 'error' | 'warn' | 'info';

/** The sources a recording captures, as the page asks for a new capture. */
export type CaptureMode = 'mic_and_system' | 'mic' | 'system';

/** The recording's capture the page is attached to. */
export interface RecordingCaptureAnswer {
  /** The capture's id, which its stop and its drafts' frames name. */
  capture?: number;
  /** Wall time of the capture's origin (sample index 0 of both streams), ms since 1970. */
  startedAtMs: number;
  microphone: boolean;
  system: boolean;
  /** The timeline frame (44.1 kHz) this page's streams begin at. */
  from: number;
  /** The capture is paused (a pause came before the page was up). */
  paused: boolean;
  /** The capture already ended (a stop came before the page was up). */
  ended: boolean;
}

/** The samples each stream of a capture holds in all, once it ended. */
export interface RecordingCaptureTotals {
  microphone: number;
  system: number;
}

/** One chunk of a capture's stream: mono 16-bit little-endian samples as Base64 from index `at`. */
export interface RecordingCaptureChunk {
  source: 'microphone' | 'system';
  at: number;
  pcm: string;
}

/** The capture's streams, to the recorder's window. */
export const recordingCaptureAudioEvent = 'recording-capture://audio';
/** The sound server went away (false) or came back (true) during the capture. */
export const recordingCaptureSoundServerEvent = 'recording-capture://sound-server';

// The capture this page was last attached to: its stop and its drafts' frames name it, so that a
// page still saving its recording never ends or trims the next one (begun by a start right after
// its Stop).
let attachedCapture: number | undefined;
const withCapture = <T extends object>(args: T): T & { capture?: number } =>
  attachedCapture === undefined ? args : { ...args, capture: attachedCapture };

/** The recorder window's link to the capture, the tray and the microphone monitor. */
export const recorder = {
  /** Appends the capture's audio from `offset` on to its draft; resolves with the draft's length. */
  /**
   * `capturedFrames`: the timeline frame a page that takes over goes on from (mp3Frames); the back
   * end keeps the capture's samples from there for it.
   */
  appendDraft: (draft: DraftRecord, offset: number, audio: Uint8Array, capturedFrames?: number) =>
    withBytes(audio, (bytes) =>
      invoke<number>(
        'append_recording_draft',
        capturedFrames === undefined ? { draft, offset, audio: bytes } : withCapture({ draft, offset, audio: bytes, capturedFrames }),
      ),
    ),
  /** Removes the draft of the capture that started at `startedAt`: the page threw it away. */
  discardDraft: (startedAt: string) => invoke<void>('discard_recording_draft', { startedAt }),
  /**
   * Attaches the page to the recording's capture (the one the click started, or the one a lost
   * page left running), or starts one for `mode` when none runs; its streams then come as
   * "recording-capture://audio" events.
   */
  startRecordingCapture: async (mode: CaptureMode) => {
    const answer = await invoke<RecordingCaptureAnswer>('start_recording_capture', { mode });
    attachedCapture = typeof answer?.capture === 'number' ? answer.capture : undefined;
    return answer;
  },
  /** Ends the capture (nothing is captured after it); answers how many samples each stream holds. */
  stopRecordingCapture: () => invoke<RecordingCaptureTotals>('stop_recording_capture', withCapture({})),
  /** One line of the program's log (the recorder's window only): the page's console is not in it in every host. */
  logMessage: (level: LogLevel, message: string) => invoke<void>('log_page_message', { level, message }),

  /** The recording of a recorder page that was lost mid-recording, for this page to continue. */
  takeLostRecording: () => invoke<LostRecordingAnswer | null>('take_lost_recording'),
  setTrayRecording: (isRecording: boolean, isPaused: boolean) => invoke<void>('set_tray_recording', { isRecording, isPaused }),
  requestMicMonitorRearm: () => invoke<void>('request_mic_monitor_rearm'),
  /** The meeting of the recording under way, if any. */
  activeMeetingId: () => invoke<string | number | null>('get_active_recording_meeting_id'),
  /** Whether the back end supports it; the platform's capability is asked separately. */
  autoRecordSupported: () => invoke<boolean>('auto_record_supported'),
  requestScreenCapturePermission: () => invoke<boolean>('request_screen_capture_permission'),
};

/** What a recording window starts with: a cloud meeting, or a new local recording. */
export type RecordingWindowArgs = { meetingId?: number; forceNew?: boolean };

export const windows = {
  startRecording: (args: RecordingWindowArgs) => invoke<void>('start_recording_window', args),
  openMeetingPicker: (args: { defaultMeetingId?: number }) => invoke<void>('open_meeting_picker', args),
  createLibrary: () => invoke<void>('create_library_window'),
};

/** One prompt window's commands: its answer (under its own key) and its resize while a menu is open. */
export interface PromptCommands {
  answer(value: boolean): Promise<void>;
  resize(expanded: boolean): Promise<void>;
}

function promptCommands(answer: string, key: string, resize: string): PromptCommands {
  return {
    answer: (value) => invoke<void>(answer, { [key]: value }),
    resize: (expanded) => invoke<void>(resize, { expanded }),
  };
}

export const prompts = {
  meeting: promptCommands('resolve_meeting_prompt', 'record', 'resize_meeting_prompt'),
  meetingSwitch: promptCommands('resolve_meeting_switch_prompt', 'switch', 'resize_meeting_switch_prompt'),
  silence: promptCommands('resolve_silence_prompt', 'stop', 'resize_silence_prompt'),
  /** Without a subtitle the command gets no arguments at all. */
  showSilence: (subtitle?: string | null) => (subtitle ? invoke<void>('show_silence_prompt', { subtitle }) : invoke<void>('show_silence_prompt')),
  dismissSilence: () => invoke<void>('dismiss_silence_prompt'),
  showMeetingEnd: (args: { subtitle?: string; title?: string }) => invoke<void>('show_meeting_end_prompt', args),
  dismissMeetingEnd: () => invoke<void>('dismiss_meeting_end_prompt'),
};

/** The back end's re-synchronisations; each keeps one task of its kind. */
export const sync = {
  meetingNotifications: () => invoke<void>('sync_meeting_notifications'),
  trayMeeting: () => invoke<void>('sync_tray_meeting'),
  autoRecord: () => invoke<void>('sync_auto_record'),
};

export const getDesktopConfig = () => invoke<DesktopConfig>('get_desktop_config');

/** Views use the cached `getPlatformCapabilities` instead. */
export const platformCapabilities = () => invoke<PlatformCapabilities>('platform_capabilities');

export const createOnboardingWindow = () => invoke<void>('create_onboarding_window');

export const createSettingsWindow = () => invoke<void>('create_settings_window');

export const getVaultDir = () => invoke<string>('get_vault_dir');

export const setVaultDir = (path: string) => invoke<void>('set_vault_dir', { path });

/** Asks for a vault folder, starting at the current one; null when the dialog was cancelled. */
export async function pickVaultFolder(current?: string | null): Promise<string | null> {
  const chosen = await open({
    directory: true,
    multiple: false,
    ...(current ? { defaultPath: current } : {}),
  });
  return typeof chosen === 'string' ? chosen : null;
}

/** The settings store file that the page and the back end share. */
export const settingsStoreFile = 'settings.json';

/** Opens a store file. The host keeps one store per file, so every window sees the same values. */
export const loadStore = (fileName: string, options: StoreOptions): Promise<Store> => load(fileName, options);

/**
 * The settings store, for every module that reads or writes a setting. Opened anew for every
 * access: there is no handle to go stale if the host reloads the store.
 */
export const settings = () => loadStore(settingsStoreFile, { autoSave: true });

/** Only the exact text "local" selects the local back end. Store failures reach the caller. */
export async function getBackend(): Promise<BackendName> {
  return (await (await settings()).get('backend')) === 'local' ? 'local' : 'morva';
}

export async function setBackend(value: BackendName): Promise<void> {
  await (await settings()).set('backend', value);
}

/** Only a stored `true` counts as onboarded. */
export async function getOnboarded(): Promise<boolean> {
  return (await (await settings()).get('onboarded')) === true;
}

export async function setOnboarded(value: boolean): Promise<void> {
  await (await settings()).set('onboarded', value);
}

/** Only a stored `true` counts. */
export async function getLocalModelsPrompted(): Promise<boolean> {
  return (await (await settings()).get('localModelsPrompted')) === true;
}

export async function setLocalModelsPrompted(value: boolean): Promise<void> {
  await (await settings()).set('localModelsPrompted', value);
}
