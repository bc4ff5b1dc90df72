// The page as the playground's production site serves it: from
// https://playground.paro-lang.dev, which the browser asks the learner about
// before it may reach the agent on 127.0.0.1. Here the name is mapped to this
// machine and served with a certificate made for the test. When the agent
// is killed and started again, the page goes back to connected by itself,
// and never tells the learner that the browser blocked it.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { startServices } from './services.js';

const HOST = 'playground.paro-lang.dev';

let services;
let tls;

// A self-signed certificate for the host, made now and thrown away after.
function makeCertificate(dir) {
  const key = path.join(dir, 'key.pem');
  const cert = path.join(dir, 'cert.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', key, '-out', cert, '-days', '2',
    '-subj', `/CN=${HOST}`, '-addext', `subjectAltName=DNS:${HOST}`], { stdio: 'ignore' });
  return { key: fs.readFileSync(key), cert: fs.readFileSync(cert) };
}

// https on port 443 in front of the page server: the origin is then exactly
// https://playground.paro-lang.dev, with no port.
function startHttpsProxy(credentials, targetPort) {
  const server = https.createServer(credentials, (req, res) => {
    const upstream = http.request({ host: '127.0.0.1', port: targetPort, path: req.url, method: req.method, headers: req.headers },
      (answer) => {
        res.writeHead(answer.statusCode, answer.headers);
        answer.pipe(res);
      });
    upstream.on('error', () => res.destroy());
    req.pipe(upstream);
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(443, '127.0.0.1', () => resolve(server));
  });
}

before(async () => {
  services = await startServices({ hostRules: `MAP ${HOST} 127.0.0.1` });
  const certDir = fs.mkdtempSync(path.join(os.tmpdir(), 'paro-e2e-tls-'));
  try {
    tls = await startHttpsProxy(makeCertificate(certDir), services.pageServer.port);
  } finally {
    fs.rmSync(certDir, { recursive: true, force: true });
  }
});

// The browser goes first: the proxy's close waits for its connections.
after(async () => {
  await services?.stop();
  await new Promise((resolve) => (tls ? tls.close(resolve) : resolve()));
});

test('on the https production origin, an agent killed and started again is found again, never "blocked"', async () => {
  const page = await services.browser.context.newPage();
  const consoleLines = [];
  page.on('console', (m) => consoleLines.push(m.text()));
  const readPermission = () => page.evaluate(async () => {
    try {
      return (await navigator.permissions.query({ name: 'loopback-network' })).state;
    } catch {
      return 'not offered';
    }
  });
  // Headless Chromium reads the permission as denied, where a learner's
  // browser reads prompt (before and after the connection the learner let
  // through): set as a learner's browser has it.
  const cdp = await services.browser.context.newCDPSession(page);
  await cdp.send('Browser.setPermission', { permission: { name: 'loopback-network' }, setting: 'prompt', origin: `https://${HOST}` });
  await page.goto(`https://${HOST}/?agent=${encodeURIComponent(services.relay.url)}`);
  assert.equal(await page.evaluate(() => location.origin), `https://${HOST}`);
  // Every state the client goes through, from the first.
  await page.evaluate(() => {
    const { client } = window.playground;
    window.seenStates = [client.state];
    client.addEventListener('state', (e) => window.seenStates.push(e.detail.state));
  });
  const seen = () => page.evaluate(() => window.seenStates);
  const waitForState = async (state, timeout = 90000) => {
    try {
      await page.waitForFunction((s) => window.playground.client.state === s, state, { timeout, polling: 100 });
    } catch (err) {
      throw new Error(`never ${state}: states ${(await seen()).join(' → ')}; badge "${await page.textContent('#connection')}"; ` +
        `console:\n${consoleLines.join('\n')}`, { cause: err });
    }
  };

  // Where the browser would ask the learner, the page connects from a click.
  await page.waitForFunction(() => window.playground.client.state !== 'connecting');
  if (await page.evaluate(() => window.playground.client.state === 'idle')) await page.click('#reconnect');
  await waitForState('connected');
  const permission = await readPermission();

  await services.agent.stop();
  await waitForState('not-running');
  await services.startAgentAgain();
  await waitForState('connected');
  const states = await seen();
  console.log(`production origin: loopback-network permission ${permission}; states ${states.join(' → ')}`);
  assert.ok(!states.includes('blocked'), states.join(' → '));
  await page.waitForSelector('#connection[data-state="connected"]');
  await page.close();
});
