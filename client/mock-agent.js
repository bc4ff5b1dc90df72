#!/usr/bin/env node
// A stand-in for the 파로 agent, for testing pages without a compiler: it
// speaks the agent's page-facing protocol (handshake and origin policy, the
// HTTP refusals, every message form, hello with stop, exit reasons and
// start_exit) and "compiles" and "runs" scripts (mock-script.js) instead of
// programs. Not imitated: the check of who owns the connecting program, the
// HTTP layer's size limits, and percent escapes in redirected paths.
//
//   node mock-agent.js [--port 9400] [--time-limit-ms 30000] [--no-hello]
//
// or from a test: `const agent = await startMockAgent({port: 0})`.
import http from 'node:http';
import { fileURLToPath } from 'node:url';
import { WebSocketServer } from 'ws';

import { compileScript, LineCutter, runScript } from './mock-script.js';
import { decode, encode } from './wire.js';

export const ALLOWED_ORIGINS = ['http://localhost:3000', 'http://localhost:3001', 'https://playground.paro-lang.dev'];
const PREVIEW_PREFIX = 'https://paro-playground-';
const PREVIEW_SUFFIX = '.preview.paro-lang.dev';

export const NO_BUILD_TEXT = '컴파일된 파일이 없습니다\n';
const CAPABILITIES = 'stop exit_reason start_exit own_build';

export function originAllowed(origin) {
  if (ALLOWED_ORIGINS.includes(origin)) return true;
  return origin.length >= PREVIEW_PREFIX.length + PREVIEW_SUFFIX.length &&
    origin.startsWith(PREVIEW_PREFIX) && origin.endsWith(PREVIEW_SUFFIX);
}

const hasToken = (value, token) =>
  (value ?? '').split(',').some((t) => t.trim().toLowerCase() === token);

// The handshake's checks, in the agent's order; null when it may go ahead.
function refusal(req) {
  const notWebsocket = 'websocket: the client is not using the websocket protocol: ';
  if (!hasToken(req.headers.connection, 'upgrade')) return [400, 'Bad Request', notWebsocket + "'upgrade' token not found in 'Connection' header"];
  if (!hasToken(req.headers.upgrade, 'websocket')) return [400, 'Bad Request', notWebsocket + "'websocket' token not found in 'Upgrade' header"];
  if (req.method !== 'GET') return [405, 'Method Not Allowed', notWebsocket + 'request method is not GET'];
  if (!hasToken(req.headers['sec-websocket-version'], '13')) return [400, 'Bad Request', "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header"];
  if (!originAllowed(req.headers.origin ?? '')) return [403, 'Forbidden', 'websocket: request origin not allowed by origin check'];
  const key = req.headers['sec-websocket-key'] ?? '';
  if (!/^[A-Za-z0-9+/]{22}==$/.test(key)) return [400, 'Bad Request', "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded value of 16-byte in length"];
  return null;
}

function refusalReply([status, text]) {
  const body = text + '\n';
  return `HTTP/1.1 ${status} ${text}\r\nContent-Length: ${Buffer.byteLength(body)}\r\n` +
    'Content-Type: text/plain; charset=utf-8\r\nSec-Websocket-Version: 13\r\nX-Content-Type-Options: nosniff\r\n\r\n' + body;
}

// The clean form of a request's path (no doubled slashes, no "." or ".."
// segments, a leading slash); null when it is clean already. Percent
// escapes are left as they are.
function uncleanPathRedirect(target) {
  const query = target.indexOf('?');
  const pathPart = query < 0 ? target : target.slice(0, query);
  const segments = [];
  for (const segment of pathPart.split('/')) {
    if (segment === '' || segment === '.') continue;
    if (segment === '..') segments.pop(); else segments.push(segment);
  }
  let clean = '/' + segments.join('/');
  if (clean !== '/' && /\/(\.\.?)?$/.test(pathPart)) clean += '/';
  if (clean === pathPart) return null;
  return clean + (query < 0 ? '' : target.slice(query));
}

function redirectReply(location) {
  return `HTTP/1.1 307 Temporary Redirect\r\nLocation: ${location}\r\nContent-Length: 0\r\n\r\n`;
}

function timestamp() {
  const d = new Date();
  const p = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}/${p(d.getMonth() + 1)}/${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Options: port (9400; 0 for any free one), host, timeLimitMs (30000),
// hello (true: answer hello; false: behave as an agent from before it),
// version, crashStatus (the status a crashed program reports; Windows'
// access violation by default), exePath (the path compile_success reports),
// log (a function given each log line; by default they are only collected).
export async function startMockAgent(options = {}) {
  const {
    port = 9400, host = '127.0.0.1', timeLimitMs = 30000, hello = true, version = '1.1.0',
    crashStatus = 3221225477, exePath = '/tmp/paro-playground/playground.exe', log = () => {},
  } = options;
  // The workspace is one for all connections, as the agent's is: a compile
  // anywhere replaces the program every connection would start.
  const workspace = { program: null };
  // After hello each connection builds in a folder of its own, beside the
  // shared program's name.
  let nextFolder = 1;
  const ownExePath = () => exePath.replace(/([\\/])(playground\.exe)$/, `$1page-${nextFolder++}$1$2`);
  const sockets = new Set();
  const allRuns = new Set();
  const logLines = [];
  const writeLog = (text) => {
    logLines.push(text);
    log(`${timestamp()} ${text}`);
  };

  const server = http.createServer();
  const wss = new WebSocketServer({ noServer: true, perMessageDeflate: false, skipUTF8Validation: true, maxPayload: 0 });
  server.on('connection', (socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
  });
  server.on('request', (req, res) => {
    const location = uncleanPathRedirect(req.url);
    if (location !== null) return res.socket.end(redirectReply(location));
    const reason = refusal(req);
    writeLog('WebSocket upgrade failed: ' + reason[2]);
    res.socket.end(refusalReply(reason));
  });
  server.on('upgrade', (req, socket, head) => {
    const location = uncleanPathRedirect(req.url);
    if (location !== null) return socket.end(redirectReply(location));
    const reason = refusal(req);
    if (reason) {
      writeLog('WebSocket upgrade failed: ' + reason[2]);
      socket.end(refusalReply(reason));
      return;
    }
    wss.handleUpgrade(req, socket, head, (ws) => serveConnection(ws));
  });

  function serveConnection(ws) {
    const conn = { lastExe: '', saidHello: false, runs: new Set(), queue: [], busy: false, own: null };
    // Where this connection's build goes: its own after hello.
    const place = () => {
      if (!conn.saidHello) return { space: workspace, path: exePath };
      conn.own ??= { space: { program: null }, path: ownExePath() };
      return conn.own;
    };
    const send = (message) => {
      if (ws.readyState === ws.OPEN) ws.send(encode(message));
    };
    ws.on('message', (data) => {
      conn.queue.push(data.toString('utf8'));
      pump();
    });
    // A compile holds the connection: nothing more is read until it is done.
    async function pump() {
      if (conn.busy) return;
      conn.busy = true;
      while (conn.queue.length > 0) {
        const request = decode(conn.queue.shift());
        if (request) await handle(request);
      }
      conn.busy = false;
    }
    async function handle({ type, code }) {
      if (type === 'ping') send({ type: 'pong' });
      else if (type === 'compile') await compile(code);
      else if (type === 'run') run();
      else if (type === 'hello' && hello) {
        // A build from before the first hello is not this page's own.
        if (!conn.saidHello) conn.lastExe = '';
        conn.saidHello = true;
        send({ type: 'hello', data: `${version} ${CAPABILITIES}` });
      } else if (type === 'stop' && conn.saidHello) {
        for (const r of conn.runs) r.end('stopped');
      }
    }
    async function compile(source) {
      send({ type: 'compile_start' });
      const started = performance.now();
      const { space, path: builtPath } = place();
      space.program = null;
      const result = compileScript(source);
      await sleep(result.sleepMs);
      const seconds = ((performance.now() - started) / 1000).toFixed(2);
      if (!result.ok) return send({ type: 'compile_error', errors: result.output });
      if (result.noExecutable) {
        return send({ type: 'compile_error', errors: `컴파일은 완료되었으나 출력 파일을 찾을 수 없습니다: stat ${builtPath}: no such file or directory\n${result.output}` });
      }
      space.program = result.program;
      conn.lastExe = builtPath;
      send({ type: 'compile_success', data: `컴파일 성공 (${seconds}초)`, exe_path: builtPath });
    }
    function run() {
      const startFailed = (text) => {
        send({ type: 'stderr', data: text });
        if (conn.saidHello) send({ type: 'run_exit', data: 'start_failed', code: -1 });
      };
      if (conn.lastExe === '') return startFailed(NO_BUILD_TEXT);
      const program = place().space.program;
      if (!program) return startFailed(`start ${conn.lastExe}: no such file or directory\n`);
      const controller = new AbortController();
      let endedBy = '';
      const entry = { end(reason) { if (!endedBy) { endedBy = reason; controller.abort(); } } };
      conn.runs.add(entry);
      allRuns.add(entry);
      const limit = setTimeout(() => entry.end('time_limit'), timeLimitMs);
      const cutters = {};
      for (const stream of ['stdout', 'stderr']) {
        cutters[stream] = new LineCutter((line) => send({ type: stream, data: line.toString('utf8') + '\n' }));
      }
      runScript(program, (stream, bytes) => cutters[stream].feed(bytes), controller.signal, { crashStatus })
        .then((status) => {
          clearTimeout(limit);
          conn.runs.delete(entry);
          allRuns.delete(entry);
          cutters.stdout.finish();
          cutters.stderr.finish();
          // Programs end with their own status; one the agent ended, with 1.
          const code = status === null ? 1 : status >>> 0;
          send({ type: 'run_exit', data: conn.saidHello ? endedBy : '', code });
        });
    }
  }

  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, resolve);
  });
  const actualPort = server.address().port;
  return {
    port: actualPort,
    url: `ws://127.0.0.1:${actualPort}/`,
    logLines,
    // Ends like a killed agent: every connection drops at once.
    async close() {
      // Nothing it started outlives it.
      for (const r of allRuns) r.end('killed');
      for (const socket of sockets) socket.destroy();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}

function parseArgs(argv) {
  const options = { log: (line) => process.stderr.write(line + '\n') };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--port' && /^\d+$/.test(argv[i + 1] ?? '')) options.port = Number(argv[++i]);
    else if (argv[i] === '--time-limit-ms' && /^\d+$/.test(argv[i + 1] ?? '')) options.timeLimitMs = Number(argv[++i]);
    else if (argv[i] === '--no-hello') options.hello = false;
    else {
      process.stderr.write('usage: mock-agent.js [--port 9400] [--time-limit-ms 30000] [--no-hello]\n');
      process.exit(2);
    }
  }
  return options;
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  startMockAgent(parseArgs(process.argv.slice(2))).then((agent) => {
    process.stdout.write(`파로 에이전트 시작: ws://localhost:${agent.port}\n`);
  }, (err) => {
    process.stderr.write(`${timestamp()} ${err.message}\n`);
    process.exit(1);
  });
}
