// Debian's Chromium, headless, driven by playwright-core, kept off the
// network: no sync, no component or field-trial downloads, no QUIC probes.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const CHROMIUM = process.env.CHROMIUM_BIN ?? '/usr/bin/chromium';
// CHROMIUM_SANDBOX=1 keeps the browser's sandbox on (it cannot be as root,
// as the tests run here); CHROMIUM_EXTRA_ARGS: more switches, space-separated
// (tests/run-windows.mjs sandboxes Chrome's network service with them).
const SANDBOX = process.env.CHROMIUM_SANDBOX === '1';
const EXTRA_ARGS = (process.env.CHROMIUM_EXTRA_ARGS ?? '').split(' ').filter(Boolean);

// A persistent context on a fresh profile directory: that is how Playwright
// takes a user-data-dir of our choosing. hostRules maps host names (the
// production origin's) to this machine; with it, certificate errors are
// ignored, for the test's own self-signed certificate.
export async function launchBrowser({ hostRules = '' } = {}) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'paro-e2e-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 1280, height: 800 },
    locale: 'ko-KR',
    permissions: ['clipboard-read', 'clipboard-write'],
    ignoreHTTPSErrors: hostRules !== '',
    chromiumSandbox: SANDBOX,
    args: [
      ...(hostRules ? [`--host-resolver-rules=${hostRules}`, '--ignore-certificate-errors'] : []),
      ...(SANDBOX ? [] : ['--no-sandbox']),
      ...EXTRA_ARGS,
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}
