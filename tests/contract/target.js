// The agent a contract run talks to: CONTRACT_TARGET=mock (the default)
// starts the mock agent from client/; CONTRACT_TARGET=agent starts the built
// agent with the fixture compiler beside it, as tests/blackbox does
// (AGENT_BIN, FIXTURES_DIR, AGENT_EMULATOR as there).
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
export const startHintFollows = kind === 'agent' && (process.env.AGENT_BIN ?? '').endsWith('.exe');

// The version the agent is built as; the mock is told to say the same.
export const version = /project\([^)]*VERSION\s+([\d.]+)/.exec(
  fs.readFileSync(path.join(here, '../../CMakeLists.txt'), 'utf8'))[1];

export async function startTarget() {
  if (kind === 'mock') {
    const { startMockAgent } = await import('../../client/mock-agent.js');
    const agent = await startMockAgent({ port: 0, version });
    return { port: agent.port, stop: () => agent.close() };
  }
  if (kind !== 'agent') throw new Error(`CONTRACT_TARGET is mock or agent, not ${kind}`);
  const harness = await import('../blackbox/harness.js');
  const agent = await harness.startAgent();
  // Under Wine the agent is reached through the relay where the harness has one.
  const port = typeof harness.agentPort === 'function' ? await harness.agentPort(agent) : harness.PORT;
  return { port, stop: () => agent.stop() };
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
    async hello() {
      page.send({ type: 'hello' });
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
