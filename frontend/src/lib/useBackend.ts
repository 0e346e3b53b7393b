// Where recordings and meetings live: in the web service (`CloudBackend`, id "morva") or in the
// vault on this computer (`LocalBackend`, id "local"). Views ask `resolveBackend` for the one the
// settings choose and keep it for one operation; the objects hold no state. The types, the status
// and date helpers and the two backends have modules of their own; this one is their index.
import { getBackend } from '@/lib/backendBridge';
import { CloudBackend } from '@/lib/cloudBackend';
import { LocalBackend } from '@/lib/localBackend';
import type { RecordingBackend } from '@/lib/meetingTypes';

export * from '@/lib/meetingTypes';
export * from '@/lib/meetingStatus';
export * from '@/lib/meetingDates';
export { CloudBackend, normalizeActionItems, parseSummary, toCloudMeetingItem } from '@/lib/cloudBackend';
export { LocalBackend } from '@/lib/localBackend';

/** Page-to-page event after the user switched the backend; the library reloads on it. */
export const backendChangedEvent = 'backend://changed';

/** The backend the settings choose, new on every call; a failed read of the setting gives the cloud. */
export async function resolveBackend(): Promise<RecordingBackend> {
  try {
    return (await getBackend()) === 'local' ? new LocalBackend() : new CloudBackend();
  } catch (error) {
    console.error('Failed to read backend setting; defaulting to Morva', error);
    return new CloudBackend();
  }
}
