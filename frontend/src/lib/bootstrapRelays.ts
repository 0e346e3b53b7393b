// What the hidden main window's page does. It relays the two sync events to the back end, so any
// window can ask for a re-synchronisation by broadcasting one, and once per start decides whether
// the onboarding window is needed. The relays never wait: the back end keeps one task of each kind.
// Nothing here needs the view framework: the main page starts it without loading one.
import { listen, type UnlistenFn } from '@/host';
import { auth, createOnboardingWindow, getOnboarded, setOnboarded, sync } from '@/lib/backendBridge';
import { autoRecordSyncEvent } from '@/lib/useAutoRecord';
import { meetingNotificationsSyncEvent } from '@/lib/useMeetingNotifications';

const fireAndForget = (call: () => Promise<void>) => void call().catch(() => {});

function syncMeetings() {
  fireAndForget(sync.meetingNotifications);
  fireAndForget(sync.trayMeeting);
}

const syncAutoRecord = () => fireAndForget(sync.autoRecord);

async function decideFirstRun() {
  try {
    if (await getOnboarded()) return;
    if ((await auth.checkSession()) !== null) await setOnboarded(true);
    else await createOnboardingWindow();
  } catch (error) {
    console.error('Failed to evaluate first-run onboarding', error);
  }
}

/** Starts the relays and the first-run decision; the function it returns stops the relays. */
export function startBootstrap(): () => void {
  let stopped = false;
  const stops: UnlistenFn[] = [];

  // Returns false when the relays were stopped while the listener was being registered.
  async function hear(event: string, handler: () => void): Promise<boolean> {
    const stop = await listen(event, handler);
    if (stopped) {
      void stop();
      return false;
    }
    stops.push(stop);
    return true;
  }

  void (async () => {
    try {
      if (!(await hear(meetingNotificationsSyncEvent, syncMeetings))) return;
      syncMeetings();
      if (!(await hear(autoRecordSyncEvent, syncAutoRecord))) return;
      syncAutoRecord();
    } catch (error) {
      console.error('Failed to start the sync relays', error);
    }
    await decideFirstRun();
  })();

  return () => {
    stopped = true;
    for (const stop of stops.splice(0)) void stop();
  };
}
