// Debian's Chromium, driven by playwright-core, with the flags this closed network needs.
import { chromium } from 'playwright-core';

export function launchBrowser(extraArgs = []) {
  return chromium.launch({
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
