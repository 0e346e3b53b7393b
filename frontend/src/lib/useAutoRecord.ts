// The automatic-recording switch. The hidden main window answers the sync event by making sure
// the back end's microphone monitor runs; the monitor reads the switch itself.
import { emit } from '@/host';
import { recorder, settings } from '@/lib/backendBridge';
import { getPlatformCapabilities } from '@/lib/usePlatformCapabilities';

export const autoRecordSyncEvent = 'auto-record-sync';

/** On unless the store holds exactly false. */
export async function getAutoRecordEnabled(): Promise<boolean> {
  return (await (await settings()).get('autoRecordEnabled')) !== false;
}

export async function setAutoRecordEnabled(value: boolean): Promise<void> {
  await (await settings()).set('autoRecordEnabled', value);
  await emit(autoRecordSyncEvent);
}

/** False when the platform lacks it or anything fails; else the back end's answer. */
export async function isAutoRecordSupported(): Promise<boolean> {
  try {
    if (!(await getPlatformCapabilities()).autoRecord.supported) return false;
    return (await recorder.autoRecordSupported()) === true;
  } catch {
    return false;
  }
}
