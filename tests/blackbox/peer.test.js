// Only processes of the agent's own user may connect: a peer that is not
// known to be ours (another user's, one whose socket has no owner any more,
// one the lookup failed on) is refused with 403 before its request is read,
// with a log line that says why.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { describe, test } from 'node:test';
import {
  PORT, clientFrame, compileOn, connect, emulator, hostCommand, isWindows, onWindowsHost, rawExchange, runOn, sleep,
  startAgent, underWine, upgradeRequest,
} from './harness.js';

const LOG_PREFIX = /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} /;
const FORBIDDEN = 'HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n403 Forbidden';
const OTHER_UID = 65534;
const REFUSED = '연결을 거부했습니다: ';

// A client that sends one upgrade request from an allowed origin and prints
// what came back as JSON; run by node -e, so that another user needs to read
// no file of ours.
const nodeClient = `
const net = require('net');
const socket = net.connect({ host: process.argv[1], port: Number(process.argv[3]) });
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
  const node = [process.execPath, '-e', nodeClient, host, upgradeRequest(), String(PORT)];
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
      await agent.waitForLog(/다른 사용자[^]*다른 사용자/);
      const refusals = logLines(agent).filter((line) => line.includes('다른 사용자'));
      assert.equal(refusals.length, 2, agent.stderrText());
      for (const line of refusals) {
        assert.equal(line.replace(LOG_PREFIX, ''), `${REFUSED}다른 사용자의 프로세스입니다 (uid ${OTHER_UID})`);
      }

      const refusalsBefore = logLines(agent).filter((line) => line.includes(REFUSED)).length;
      const ours = await nodeClientReply();
      assert.match(ours.reply, /^HTTP\/1\.1 101 Switching Protocols\r\n/);
      assert.equal(logLines(agent).filter((line) => line.includes(REFUSED)).length, refusalsBefore, agent.stderrText());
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
      await agent.waitForLog(/다른 사용자의 프로세스/);
      // The quick way is there, so neither start line is said.
      assert.doesNotMatch(agent.stderrText(), /확인할 방법이 없어|소켓 진단/);
    } finally {
      await agent.stop();
    }
  });
});

// Another user's socket bound to the loopback device (SO_BINDTODEVICE, open
// to every user since Linux 5.7) and to a port on which the learner's own
// server listens since: a lookup of the connection's ends that passes over
// device-bound sockets finds the learner's listener instead. The helper
// binds, says "bound", and on a line from the test connects from that
// socket to the agent, sends the request and prints the reply's first line.
const deviceBoundAttacker = `
import socket, sys
port, agent_port, request = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3].encode('latin-1')
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, b'lo')
s.bind(('127.0.0.1', port))
print('bound', flush=True)
sys.stdin.readline()
reply = b''
try:
    s.connect(('127.0.0.1', agent_port))
    s.sendall(request)
    while b'\\r\\n' not in reply:
        got = s.recv(4096)
        if not got:
            break
        reply += got
except OSError as e:
    reply = str(e).encode()
print(reply.split(b'\\r\\n')[0].decode('latin-1') or 'closed', flush=True)
`;

// Runs the helper as another user on port; resolves to the reply's first line.
async function deviceBoundAttack(port) {
  const child = spawn('setpriv', [`--reuid=${OTHER_UID}`, `--regid=${OTHER_UID}`, '--clear-groups',
    '/usr/bin/python3', '-c', deviceBoundAttacker, String(port), String(PORT), upgradeRequest()],
  { cwd: '/', stdio: ['pipe', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  const lines = [];
  let wake = null;
  child.stdout.on('data', (d) => {
    stdout += d;
    while (stdout.includes('\n')) {
      lines.push(stdout.slice(0, stdout.indexOf('\n')));
      stdout = stdout.slice(stdout.indexOf('\n') + 1);
      wake?.();
    }
  });
  child.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => child.on('exit', (code) => { wake?.(); resolve(code); }));
  const nextLine = async () => {
    while (lines.length === 0 && child.exitCode === null) await new Promise((resolve) => { wake = resolve; });
    return lines.shift();
  };
  assert.equal(await nextLine(), 'bound', stderr);
  // The learner's server on the same port, as a Node server binds it
  // (SO_REUSEADDR).
  const server = net.createServer((socket) => socket.destroy());
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', resolve);
  });
  try {
    child.stdin.end('go\n');
    const reply = await nextLine();
    assert.equal(await exited, 0, stderr);
    return reply;
  } finally {
    await new Promise((resolve) => server.close(resolve));
  }
}

describe('a peer bound to a device (Linux)', {
  skip: (!canSwitchUser || !fs.existsSync('/usr/bin/python3')) && 'needs Linux, root, setpriv and python3',
}, () => {
  test('another user\'s socket on the port of our own listener is refused every time, and named', async () => {
    const agent = await startAgent();
    try {
      for (let port = 3000; port < 3010; port++) {
        assert.equal(await deviceBoundAttack(port), 'HTTP/1.1 403 Forbidden', `port ${port}`);
      }
      await agent.waitForLog(new RegExp(`(${REFUSED}[^]*){10}`));
      const refusals = logLines(agent).filter((line) => line.includes(REFUSED));
      assert.equal(refusals.length, 10, agent.stderrText());
      for (const line of refusals) {
        assert.equal(line.replace(LOG_PREFIX, ''), `${REFUSED}다른 사용자의 프로세스입니다 (uid ${OTHER_UID})`);
      }
      const ours = await nodeClientReply();
      assert.match(ours.reply, /^HTTP\/1\.1 101 Switching Protocols\r\n/);
    } finally {
      await agent.stop();
    }
  });
});

// The attack on the lookup: another user sends a request head of exactly
// one read chunk, a compile and a run frame behind it, and closes at once,
// so that by the time the agent asks who owns the other end the socket has
// no owner any more. A few connections held open just before keep the agent
// busy and widen the race.
const closingAttacker = `
const net = require('net');
const [host, idle, payload, port] = [process.argv[1], Number(process.argv[2]), Buffer.from(process.argv[3], 'base64'), Number(process.argv[4])];
const held = [];
function open() {
  return new Promise((resolve) => {
    const s = net.connect({ host, port }, () => resolve(s));
    s.on('error', () => resolve(s));
    held.push(s);
  });
}
(async () => {
  for (let i = 0; i < idle; i++) await open();
  const s = net.connect({ host, port }, () => s.end(payload, () => s.destroy()));
  s.on('error', () => {});
  s.on('close', () => { for (const h of held) h.destroy(); });
})();
`;

function attackPayload(source) {
  const head = upgradeRequest();
  const filler = 'X-Filler: ';
  const padded = head.replace('\r\n\r\n', `\r\n${filler}${'a'.repeat(4096 - head.length - filler.length - 2)}\r\n\r\n`);
  assert.equal(padded.length, 4096);
  return Buffer.concat([
    Buffer.from(padded),
    clientFrame(1, JSON.stringify({ type: 'compile', code: source })),
    clientFrame(1, JSON.stringify({ type: 'run' })),
  ]);
}

// The agent's open descriptors: a connection it is still serving (or a run
// it started) holds one.
function openDescriptors(agent) {
  return fs.readdirSync(`/proc/${agent.child.pid}/fd`).length;
}

async function waitForDescriptors(agent, atMost) {
  for (let i = 0; i < 1000 && openDescriptors(agent) > atMost; i++) await sleep(20);
  assert.ok(openDescriptors(agent) <= atMost, `the agent still holds ${openDescriptors(agent)} descriptors`);
}

// Connects and sends an upgrade request; resolves to the status line of the
// reply, with the socket (left open on a 101).
function upgradeOnce() {
  return new Promise((resolve) => {
    const socket = net.connect(PORT, '127.0.0.1', () => socket.write(upgradeRequest()));
    let got = Buffer.alloc(0);
    socket.on('data', (d) => {
      got = Buffer.concat([got, d]);
      if (got.includes('\r\n\r\n')) resolve({ status: got.toString('latin1').split('\r\n')[0], socket });
    });
    socket.on('error', () => resolve({ status: 'error', socket }));
    socket.on('close', () => resolve({ status: got.toString('latin1').split('\r\n')[0] || 'closed', socket }));
  });
}

describe('peers that cannot be identified (Linux)', { skip: !canSwitchUser && 'needs Linux, root and setpriv' }, () => {
  test('a connection closed before its owner is looked up never runs its program, over repeated tries', async () => {
    const agent = await startAgent();
    try {
      const baseline = openDescriptors(agent);
      const payload = attackPayload('out attacker code').toString('base64');
      for (let i = 0; i < 10; i++) {
        const node = [process.execPath, '-e', closingAttacker, '127.0.0.1', '30', payload, String(PORT)];
        const result = await run('setpriv', [`--reuid=${OTHER_UID}`, `--regid=${OTHER_UID}`, '--clear-groups', ...node]);
        assert.equal(result.code, 0, result.stderr);
        // Every connection of the try has been dealt with, and a compile or
        // run it started would still hold its connection.
        await waitForDescriptors(agent, baseline);
        assert.equal(fs.existsSync(path.join(agent.workDir, 'playground.파로')), false, `try ${i}: it compiled`);
      }
      assert.match(agent.stderrText(), new RegExp(REFUSED));
      assert.doesNotMatch(agent.stderrText(), /WebSocket upgrade failed: websocket: client sent data before/,
        'refused before its request was read');

      const ours = await connect();
      try {
        assert.equal((await compileOn(ours, 'out mine')).json.type, 'compile_success');
        assert.deepEqual(await runOn(ours), [{ type: 'stdout', data: 'mine\n' }, { type: 'run_exit' }]);
      } finally {
        ours.close();
      }
    } finally {
      await agent.stop();
    }
  });

  test('at its descriptor limit the agent refuses another user, as it does a lookup that failed', async () => {
    // The hard limit too, so that raising the soft one cannot help.
    const agent = await startAgent({ launcher: ['prlimit', '--nofile=256:256'] });
    const held = [];
    try {
      // Our own idle pages fill the agent until its lookups fail for want
      // of a descriptor, and our next page is refused too.
      let reply;
      for (;;) {
        reply = await upgradeOnce();
        held.push(reply.socket);
        if (!reply.status.includes('101')) break;
        assert.ok(held.length < 300, 'the limit was never reached');
      }
      assert.equal(reply.status, 'HTTP/1.1 403 Forbidden');
      await agent.waitForLog(/연결한 프로세스를 확인하지 못했습니다 \(socket NETLINK_SOCK_DIAG: Too many open files\)/);

      const refused = await nodeClientReply({ uid: OTHER_UID });
      assert.equal(refused.reply, FORBIDDEN);
    } finally {
      for (const socket of held) socket.destroy();
      await agent.stop();
    }
  });

  test('the soft descriptor limit is raised to the hard one at start', async () => {
    const agent = await startAgent({ launcher: ['prlimit', '--nofile=256:4096'] });
    const held = [];
    try {
      const limits = fs.readFileSync(`/proc/${agent.child.pid}/limits`, 'utf8');
      assert.match(limits, /^Max open files\s+4096\s+4096\s/m);
      // More of our own pages than the soft limit allowed, and still
      // another user is told apart.
      for (let i = 0; i < 300; i++) {
        const reply = await upgradeOnce();
        held.push(reply.socket);
        assert.match(reply.status, /101/, `page ${i}`);
      }
      const refused = await nodeClientReply({ uid: OTHER_UID });
      assert.equal(refused.reply, FORBIDDEN);
      await agent.waitForLog(/다른 사용자의 프로세스입니다/);
    } finally {
      for (const socket of held) socket.destroy();
      await agent.stop();
    }
  });
});

describe('peers on Windows', { skip: !onWindowsHost && 'needs a Windows machine' }, () => {
  test('a Node client, a process of our own user, is let in without a word', async () => {
    const agent = await startAgent();
    try {
      const reply = await rawExchange(upgradeRequest(), 10000, { stopWhen: (d) => d.includes('\r\n\r\n') });
      assert.match(reply.text, /^HTTP\/1\.1 101 Switching Protocols\r\n/);
      const client = await run(...hostCommand(path.join(process.env.FIXTURES_DIR, 'upgrade-client.exe')));
      assert.equal(client.stdout.trim(), 'HTTP/1.1 101 Switching Protocols', client.stderr);
      assert.deepEqual(logLines(agent), []);
    } finally {
      await agent.stop();
    }
  });
});

describe('peers under Wine', { skip: !underWine && 'Windows build under Wine only' }, () => {
  test('a Windows client of our own user is let in without a word; a Linux client, which no Windows table owns, is refused', async () => {
    const agent = await startAgent();
    try {
      const clientExe = path.join(process.env.FIXTURES_DIR, 'upgrade-client.exe');
      const client = await run(emulator, [clientExe]);
      assert.equal(client.stdout.trim(), 'HTTP/1.1 101 Switching Protocols', client.stderr);
      assert.deepEqual(logLines(agent), []);

      // Node straight to the agent's port, past the relay: the system lists
      // no process for its socket, so nobody can say it is ours.
      const reply = await rawExchange(upgradeRequest(), 10000, { port: PORT });
      assert.equal(reply.text, FORBIDDEN);
      await agent.waitForLog(/연결을 거부했습니다/);
      assert.deepEqual(logLines(agent).map((line) => line.replace(LOG_PREFIX, '')),
        [`${REFUSED}연결한 프로세스를 찾을 수 없습니다 (소켓에 소유자가 없음)`]);

      // Through the relay, a Windows process of ours, the same client is a page.
      const relayed = await rawExchange(upgradeRequest(), 10000, { stopWhen: (d) => d.includes('\r\n\r\n') });
      assert.match(relayed.text, /^HTTP\/1\.1 101 Switching Protocols\r\n/);
      assert.equal(logLines(agent).length, 1, agent.stderrText());
    } finally {
      await agent.stop();
    }
  });
});
