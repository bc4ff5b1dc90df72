// Only processes of the agent's own user may connect: another user's peer is
// refused with 403 before its request is read, with a log line that says why.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { emulator, isWindows, rawExchange, startAgent, upgradeRequest } from './harness.js';

const LOG_PREFIX = /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} /;
const FORBIDDEN = 'HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n403 Forbidden';
const OTHER_UID = 65534;

// A client that sends one upgrade request from an allowed origin and prints
// what came back as JSON; run by node -e, so that another user needs to read
// no file of ours.
const nodeClient = `
const net = require('net');
const socket = net.connect({ host: process.argv[1], port: 9400 });
let reply = Buffer.alloc(0);
let error = null;
socket.on('connect', () => socket.write(process.argv[2]));
socket.on('data', (d) => {
  reply = Buffer.concat([reply, d]);
  if (reply.includes('101 Switching Protocols') && reply.includes('\\r\\n\\r\\n')) socket.destroy();
});
socket.on('error', (e) => { error = e.code; });
socket.on('close', () => console.log(JSON.stringify({ reply: reply.toString('latin1'), error })));
setTimeout(() => socket.destroy(), 5000).unref();
`;

function run(command, args) {
  return new Promise((resolve, reject) => {
    const child = spawn(command, args, { cwd: '/', stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    child.on('error', reject);
    child.on('exit', (code) => resolve({ code, stdout, stderr }));
  });
}

// Runs the node client, as another user when uid is given.
async function nodeClientReply({ uid, host = '127.0.0.1' } = {}) {
  const node = [process.execPath, '-e', nodeClient, host, upgradeRequest()];
  const [command, ...args] = uid === undefined
    ? node
    : ['setpriv', `--reuid=${uid}`, `--regid=${uid}`, '--clear-groups', ...node];
  const result = await run(command, args);
  assert.equal(result.code, 0, result.stderr);
  return JSON.parse(result.stdout);
}

// The agent's log lines (a sanitizer build may add its own warnings), but
// for the one that says at start that administrator rights are not needed:
// under Wine every process has them, and that line is no peer's.
function logLines(agent) {
  return agent.stderrText().split('\n')
    .filter((line) => LOG_PREFIX.test(line) && !line.includes(' 에이전트가 관리자 권한으로 실행되었습니다.'));
}

const canSwitchUser = !isWindows && process.getuid?.() === 0 &&
  fs.existsSync('/usr/bin/setpriv');

describe('peers of another user (Linux)', { skip: !canSwitchUser && 'needs Linux, root and setpriv' }, () => {
  test('another user\'s client is refused with 403 and a log line, over IPv4 and IPv6; ours is let in', async () => {
    const agent = await startAgent();
    try {
      for (const host of ['127.0.0.1', '::ffff:127.0.0.1']) {
        const refused = await nodeClientReply({ uid: OTHER_UID, host });
        assert.equal(refused.reply, FORBIDDEN, host);
      }
      await agent.waitForLog(/another user[^]*another user/);
      const refusals = logLines(agent).filter((line) => line.includes('refused'));
      assert.equal(refusals.length, 2, agent.stderrText());
      for (const line of refusals) {
        assert.match(line, LOG_PREFIX);
        assert.equal(line.replace(LOG_PREFIX, ''),
          `peer check: refused a connection: the connecting process belongs to another user (uid ${OTHER_UID})`);
      }

      const ours = await nodeClientReply();
      assert.match(ours.reply, /^HTTP\/1\.1 101 Switching Protocols\r\n/);
      assert.equal(logLines(agent).filter((line) => line.includes('refused')).length, 2, agent.stderrText());
    } finally {
      await agent.stop();
    }
  });

  test('without /proc the kernel\'s socket diagnostics alone still tell another user\'s client apart', async () => {
    const agent = await startAgent({
      launcher: ['unshare', '--mount', 'sh', '-c', 'mount -t tmpfs none /proc && exec "$0"'],
    });
    try {
      const refused = await nodeClientReply({ uid: OTHER_UID });
      assert.equal(refused.reply, FORBIDDEN);
      const ours = await nodeClientReply();
      assert.match(ours.reply, /^HTTP\/1\.1 101 Switching Protocols\r\n/);
      await agent.waitForLog(/another user/);
      assert.doesNotMatch(agent.stderrText(), /peer check off/);
    } finally {
      await agent.stop();
    }
  });
});

describe('peers under Wine', { skip: !isWindows && 'Windows build only' }, () => {
  test('a Windows client is found as our own user\'s process; a client we cannot identify is let in and said once', async () => {
    // Not waiting for the port with a probe of our own: that connection
    // would be the first one the agent sees.
    const agent = await startAgent({ waitReady: false });
    try {
      const clientExe = path.join(process.env.FIXTURES_DIR, 'upgrade-client.exe');
      const client = await run(emulator, [clientExe]);
      assert.equal(client.stdout.trim(), 'HTTP/1.1 101 Switching Protocols', client.stderr);
      assert.doesNotMatch(agent.stderrText(), /peer check/);

      // Node is no Windows process: the system lists no owner for it.
      for (let i = 0; i < 2; i++) {
        const reply = await rawExchange(upgradeRequest(), 2000, { stopWhen: (d) => d.includes('\r\n\r\n') });
        assert.match(reply.text, /^HTTP\/1\.1 101 Switching Protocols\r\n/);
      }
      await agent.waitForLog(/could not identify/);
      const lines = logLines(agent);
      assert.equal(lines.length, 1, agent.stderrText());
      assert.equal(lines[0].replace(LOG_PREFIX, ''),
        'peer check: could not identify the process of a connection; letting it in (said once)');
    } finally {
      await agent.stop();
    }
  });
});
