// Debian's Chromium, driven by playwright-core, with the flags this closed network needs.
import { chromium } from 'playwright-core';

// A page served by the test itself (page.route) counts as a public page for Chromium, which then
// refuses its WebSocket to the loopback host; the tests that do so turn that check off.
export const servedByTestArgs = ['--disable-features=LocalNetworkAccessChecks,LocalNetworkAccessChecksWebSockets,PrivateNetworkAccessChecks'];

/** `options`: more of playwright's launch options (its environment, say). */
export function launchBrowser(extraArgs = [], options = {}) {
  return chromium.launch({
    ...options,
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

/** Chromium whose microphone, granted without asking, plays the WAV file `wav`; its pages may play sound unprompted. */
export function launchWithMicrophone(wav) {
  return launchBrowser([
    '--use-fake-ui-for-media-stream',
    '--use-fake-device-for-media-stream',
    `--use-file-for-fake-audio-capture=${wav}`,
    '--autoplay-policy=no-user-gesture-required',
  ]);
}
