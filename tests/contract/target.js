// The agent a contract run talks to: CONTRACT_TARGET=mock (the default)
// starts the mock agent from client/; CONTRACT_TARGET=agent starts the built
// agent with the fixture compiler beside it, as tests/blackbox does
// (AGENT_BIN, FIXTURES_DIR, AGENT_EMULATOR as there), or with the demo
// compiler from DEMO_DIR for the demo language's cases.
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import WebSocket from 'ws';

const here = path.dirname(fileURLToPath(import.meta.url));
export const ALLOWED_ORIGIN = 'http://localhost:3000';
export const kind = process.env.CONTRACT_TARGET ?? 'mock';
// The Windows agent follows a program's start failure with one more stderr
// line, a Korean hint on what may have happened (docs/protocol.md).
// CONTRACT_MOCK_PLATFORM=windows has the mock speak as that agent does.
const mockPlatform = process.env.CONTRACT_MOCK_PLATFORM ?? 'linux';
export const startHintFollows = kind === 'agent' ? (process.env.AGENT_BIN ?? '').endsWith('.exe') : mockPlatform === 'windows';

// The version the agent is built as; the mock is told to say the same.
export const version = /project\([^)]*VERSION\s+([\d.]+)/.exec(
  fs.readFileSync(path.join(here, '../../CMakeLists.txt'), 'utf8'))[1];

// The mock takes short limits so that the suite stays quick; the agent's
// are its own, and the cases that would wait for them in full run against
// it only where said.
const MOCK_LIMITS = { timeLimitMs: 3000, inputCeilingMs: 6000 };
const AGENT_LIMITS = { timeLimitMs: 30000, inputCeilingMs: 10 * 60 * 1000 };

// Where the demo compiler was built, for the demo language's cases against
// the agent; without it they are skipped.
export const demoDir = process.env.DEMO_DIR ?? '';

// Starts the target; compiler: 'fixture', 'demo' (the mock takes both
// languages) or 'none'. Resolves with {port, stop(), timeLimitMs, inputCeilingMs,
// capabilities: the words its hello names}.
export async function startTarget({ compiler = 'fixture' } = {}) {
  let target;
  if (kind === 'mock') {
    const { startMockAgent } = await import('../../client/mock-agent.js');
    const agent = await startMockAgent({ port: 0, compiler: compiler !== 'none', platform: mockPlatform, ...MOCK_LIMITS });
    target = { port: agent.port, stop: () => agent.close(), ...MOCK_LIMITS };
  } else if (kind === 'agent') {
    const harness = await import('../blackbox/harness.js');
    const options = compiler === 'fixture' ? {} : { compilers: [] };
    // Without a compiler beside it, the agent looks on the search path.
    if (compiler === 'none') options.env = { PATH: '/nonexistent' };
    const agent = await harness.startAgent(options);
    // The agent looks for its compiler at each compile.
    if (compiler === 'demo') installDemoCompiler(agent.agentDir);
    // Under Wine the agent is reached through the relay where the harness has one.
    const port = typeof harness.agentPort === 'function' ? await harness.agentPort(agent) : harness.PORT;
    target = { port, stop: () => agent.stop(), ...AGENT_LIMITS };
  } else {
    throw new Error(`CONTRACT_TARGET is mock or agent, not ${kind}`);
  }
  const page = await openPage(target.port);
  const hello = await page.hello();
  page.close();
  target.capabilities = new Set(hello === null ? [] : JSON.parse(hello).data.split(' ').slice(1));
  return target;
}

// Skips test context t, with the reason printed, when the target's hello
// does not name capability.
export function needs(t, target, capability) {
  if (target.capabilities.has(capability)) return false;
  t.skip(`the ${kind}'s hello does not name ${capability}`);
  return true;
}

function installDemoCompiler(agentDir) {
  const suffix = (process.env.AGENT_BIN ?? '').endsWith('.exe') ? '.exe' : '';
  fs.copyFileSync(path.join(demoDir, 'demo-compiler' + suffix), path.join(agentDir, 'compiler.exe'));
  fs.copyFileSync(path.join(demoDir, 'demo-runtime' + suffix), path.join(agentDir, 'demo-runtime' + suffix));
  fs.chmodSync(path.join(agentDir, 'compiler.exe'), 0o755);
  fs.chmodSync(path.join(agentDir, 'demo-runtime' + suffix), 0o755);
}

// A page's connection with its messages queued raw, in arrival order.
export async function openPage(port, origin = ALLOWED_ORIGIN) {
  const socket = new WebSocket(`ws://127.0.0.1:${port}/`, { origin, perMessageDeflate: false });
  const queue = [];
  const waiters = [];
  socket.on('message', (data) => {
    const raw = data.toString('utf8');
    const waiter = waiters.shift();
    if (waiter) waiter(raw); else queue.push(raw);
  });
  await new Promise((resolve, reject) => {
    socket.once('open', resolve);
    socket.once('error', reject);
  });
  const page = {
    send(message) {
      socket.send(typeof message === 'string' ? message : JSON.stringify(message));
    },
    // The next message, raw; fails the test after a generous time, so a
    // missing message shows as a failure and not as a hang.
    next(timeoutMs = 60000) {
      if (queue.length > 0) return Promise.resolve(queue.shift());
      return new Promise((resolve, reject) => {
        const waiter = (raw) => { clearTimeout(timer); resolve(raw); };
        const timer = setTimeout(() => {
          waiters.splice(waiters.indexOf(waiter), 1);
          reject(new Error(`no message within ${timeoutMs} ms`));
        }, timeoutMs);
        waiters.push(waiter);
      });
    },
    // Resolves true when nothing but a pong comes back to a ping: no
    // message was waiting.
    async quiet() {
      page.send({ type: 'ping' });
      return (await page.next()) === '{"type":"pong"}';
    },
    // Raw messages up to and including the first that matches.
    async until(re, timeoutMs) {
      const seen = [];
      for (;;) {
        const raw = await page.next(timeoutMs);
        seen.push(raw);
        if (re.test(raw)) return seen;
      }
    },
    async compile(source) {
      page.send({ type: 'compile', code: source });
      const start = await page.next();
      if (start !== '{"type":"compile_start"}') throw new Error('expected compile_start, got ' + start);
      return page.next();
    },
    // Says hello and returns the answer, or null from an agent without it:
    // the pong of the ping sent after it then comes first.
    async hello(words) {
      page.send(words === undefined ? { type: 'hello' } : { type: 'hello', data: words });
      page.send({ type: 'ping' });
      const first = await page.next();
      if (first === '{"type":"pong"}') return null;
      if ((await page.next()) !== '{"type":"pong"}') throw new Error('expected the pong after hello');
      return first;
    },
    close() {
      socket.close();
    },
  };
  return page;
}

// One HTTP request over a plain socket; resolves with what came back by the
// time the agent closed the connection or sent a whole reply.
export function httpExchange(port, request) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1');
    let received = Buffer.alloc(0);
    const done = () => {
      socket.destroy();
      resolve(received.toString('utf8'));
    };
    socket.on('connect', () => socket.write(request));
    socket.on('data', (d) => {
      received = Buffer.concat([received, d]);
      const text = received.toString('latin1');
      const headEnd = text.indexOf('\r\n\r\n');
      if (headEnd < 0) return;
      if (text.startsWith('HTTP/1.1 101')) return done();
      const length = /\r\ncontent-length: *(\d+)/i.exec(text.slice(0, headEnd));
      if (length && received.length >= headEnd + 4 + Number(length[1])) done();
    });
    socket.on('end', done);
    socket.on('error', reject);
  });
}

export function upgradeRequest(origin, { method = 'GET', upgrade = true, target = '/' } = {}) {
  let text = `${method} ${target} HTTP/1.1\r\nHost: 127.0.0.1:9400\r\n`;
  if (upgrade) text += 'Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n';
  if (origin !== null) text += `Origin: ${origin}\r\n`;
  return text + '\r\n';
}
