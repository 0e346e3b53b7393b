import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeHost, removeFakeHost, type FakeHost } from '@/host/testing/fakeHost';
import { hostSubscriptions } from '@/lib/hostSubscriptions';

let host: FakeHost;

beforeEach(() => {
  host = installFakeHost('library');
});

afterEach(() => {
  removeFakeHost();
  vi.restoreAllMocks();
});

describe('hostSubscriptions', () => {
  it('hands each event its payload until stopAll, then removes every listener', async () => {
    const events = hostSubscriptions();
    const heard: unknown[] = [];
    await events.on('a', (payload) => heard.push(['a', payload]));
    await events.on('b', (payload) => heard.push(['b', payload]));
    host.send('a', 1);
    host.send('b', { x: 2 });
    events.stopAll();
    host.send('a', 3);
    expect(heard).toEqual([
      ['a', 1],
      ['b', { x: 2 }],
    ]);
    await vi.waitFor(() => expect(host.listenerCount()).toBe(0));
  });

  it('removes at once a listener whose registration ends after stopAll', async () => {
    const events = hostSubscriptions();
    const handler = vi.fn();
    const registering = events.on('late', handler);
    events.stopAll();
    await registering;
    host.send('late', 1);
    expect(handler).not.toHaveBeenCalled();
    await vi.waitFor(() => expect(host.listenerCount()).toBe(0));
  });

  it('logs a failure to listen instead of throwing it', async () => {
    const errors: unknown[][] = [];
    vi.spyOn(console, 'error').mockImplementation((...args) => void errors.push(args));
    host.fail('plugin:event|listen', 'no events here');
    await expect(hostSubscriptions().on('a', () => {})).resolves.toBeUndefined();
    expect(errors).toEqual([['Failed to listen for a', 'no events here']]);
  });
});
