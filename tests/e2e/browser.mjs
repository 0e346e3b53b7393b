// Debian's Chromium, driven by playwright-core, with the flags this closed network needs.
import { chromium } from 'playwright-core';

// A page served by the test itself (page.route) counts as a public page for Chromium, which then
// refuses its WebSocket to the loopback host; the tests that do so turn that check off.
export const servedByTestArgs = ['--disable-features=LocalNetworkAccessChecks,LocalNetworkAccessChecksWebSockets,PrivateNetworkAccessChecks'];

// Chromium binds its singleton socket in a folder it makes under TMPDIR
// ("org.chromium.Chromium.XXXXXX/SingletonSocket", 40 bytes): under a TMPDIR too long for the
// 108 bytes of a socket's address it ends at its start, so it gets /tmp then.
function browserEnvironment(env) {
  const tmp = env.TMPDIR ?? '';
  return Buffer.byteLength(tmp) + 40 <= 107 ? env : { ...env, TMPDIR: '/tmp' };
}

/** `options`: more of playwright's launch options (its environment, say). */
export function launchBrowser(extraArgs = [], options = {}) {
  return chromium.launch({
    ...options,
    env: browserEnvironment(options.env ?? process.env),
    executablePath: process.env.VORN_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      ...extraArgs,
    ],
  });
}
