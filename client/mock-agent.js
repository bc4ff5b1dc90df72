#!/usr/bin/env node
// A stand-in for the 파로 agent, for testing pages without a compiler: it
// speaks the agent's page-facing protocol (handshake and origin policy, the
// HTTP refusals, every message form, hello and all it turns on: stop, exit
// reasons, start_exit, interactive input, a build of each connection's own,
// batched output) and "compiles" and "runs" programs of the demo compiler's
// language or the test fixtures' (mock-script.js) in place of programs.
// Not imitated: the check of who owns the connecting program, the HTTP
// layer's size limits, percent escapes in redirected paths, and the Korean
// hints a Windows agent adds to start failures other than a missing program.
//
//   node mock-agent.js [--port 9400] [--time-limit-ms 30000]
//                      [--input-ceiling-ms 600000] [--no-hello]
//
// or from a test: `const agent = await startMockAgent({port: 0})`.
import fs from 'node:fs';
import http from 'node:http';
import { fileURLToPath } from 'node:url';
import { WebSocketServer } from 'ws';

import { compileSource, LineCutter, runProgram } from './mock-script.js';
import { decode, encode } from './wire.js';

// The version the package carries, which a test holds equal to the
// project's (CMakeLists.txt).
export const VERSION = JSON.parse(fs.readFileSync(new URL('./package.json', import.meta.url), 'utf8')).version;

export const ALLOWED_ORIGINS = ['http://localhost:3000', 'http://localhost:3001', 'https://playground.paro-lang.dev'];
const PREVIEW_PREFIX = 'https://paro-playground-';
const PREVIEW_SUFFIX = '.preview.paro-lang.dev';

export const NO_BUILD_TEXT = '컴파일된 파일이 없습니다\n';
const WINDOWS_VANISHED_HINT = '실행할 파일이 없습니다. 다른 페이지의 컴파일이 지웠거나 Windows 보안(Microsoft Defender)이 ' +
  '격리했을 수 있습니다. 다시 컴파일해 보고, 또 없어지면 Windows 보안의 \'보호 기록\'을 확인하세요.\n';

// In the agent's fixed order.
export const CAPABILITIES = ['stop', 'exit_reason', 'start_exit', 'stdin', 'own_build', 'batch'];

// Unfinished output of an interactive run goes out after this long, so
// that a prompt shows before the program reads.
const PARTIAL_LINE_MS = 50;
// What the mock holds for a program that does not read its input.
const INPUT_BOUND_BYTES = 1 << 20;
// One batched message carries at most this much program output.
const BATCH_BYTES = 65536;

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

// A program's input: what the page sent and has not been read, and whether
// it has ended.
class ProgramInput {
  constructor() {
    this.buffer = Buffer.alloc(0);
    this.ended = false;
    this.waiter = null;
  }

  push(bytes) {
    if (this.ended) return;
    this.buffer = Buffer.concat([this.buffer, bytes]);
    this.wake();
  }

  end() {
    this.ended = true;
    this.wake();
  }

  wake() {
    const waiter = this.waiter;
    this.waiter = null;
    waiter?.();
  }

  async wait(signal, ready) {
    while (!ready() && !this.ended && !signal.aborted) {
      await new Promise((resolve) => {
        this.waiter = resolve;
        signal.addEventListener('abort', resolve, { once: true });
      });
    }
  }

  async readLine(signal) {
    await this.wait(signal, () => this.buffer.includes(10));
    if (signal.aborted) return null;
    const lf = this.buffer.indexOf(10);
    const cut = lf >= 0 ? lf + 1 : this.buffer.length;
    if (cut === 0) return null;
    const line = this.buffer.subarray(0, cut).toString('utf8');
    this.buffer = this.buffer.subarray(cut);
    return line;
  }

  async readAll(signal) {
    await this.wait(signal, () => false);
    if (signal.aborted) return null;
    const all = this.buffer;
    this.buffer = Buffer.alloc(0);
    return all;
  }
}

const nullInput = { readLine: async () => null, readAll: async () => Buffer.alloc(0) };

// Options: port (9400; 0 for any free one), host, timeLimitMs (30000),
// inputCeilingMs (600000: how long an interactive run may last however
// often the page types), hello (true: answer hello; false: behave as an
// agent from before it), version, capabilities (the words hello names and
// the behaviour they turn on; all by default), crashStatus (the status a
// crashed program reports; Windows' access violation by default),
// platform ('linux', or 'windows' for a Windows agent's paths and start
// failure texts with their hint), workDir (where compile_success says the
// program is), compiler (false:
// as if no compiler were beside the agent or on the search path), log (a function
// given each log line; by default they are only collected).
export async function startMockAgent(options = {}) {
  const {
    port = 9400, host = '127.0.0.1', timeLimitMs = 30000, inputCeilingMs = 10 * 60 * 1000, hello = true,
    version = VERSION, capabilities = CAPABILITIES, crashStatus = 3221225477,
    platform = 'linux', compiler = true, log = () => {},
  } = options;
  const windows = platform === 'windows';
  const workDir = options.workDir ?? (windows ? 'C:\\Users\\learner\\AppData\\Local\\Temp\\paro-playground' : '/tmp/paro-playground');
  const separator = windows ? '\\' : '/';
  // A program that is not there, in the system's words; on Windows the
  // agent adds a Korean line on what may have happened.
  const notThere = (exe) => (windows
    ? [`start ${exe}: The system cannot find the file specified.\n`, WINDOWS_VANISHED_HINT]
    : [`start ${exe}: No such file or directory\n`]);
  const offers = new Set(capabilities);
  const helloData = [version, ...CAPABILITIES.filter((c) => offers.has(c))].join(' ');
  // Without hello, the workspace is one for all connections, as the
  // agent's is: a compile anywhere replaces the program every such
  // connection would start.
  const shared = { program: null, exePath: `${workDir}${separator}playground.exe` };
  let connections = 0;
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
    const number = ++connections;
    const own = { program: null, exePath: `${workDir}${separator}c${number}${separator}playground.exe` };
    const conn = {
      lastExe: '', saidHello: false, words: new Set(), runs: new Set(), interactive: [], queue: [], busy: false,
    };
    const has = (capability) => conn.saidHello && offers.has(capability);
    const workspace = () => (has('own_build') ? own : shared);
    const send = (message) => {
      if (ws.readyState === ws.OPEN) ws.send(encode(message));
    };
    ws.on('message', (data) => {
      conn.queue.push(data.toString('utf8'));
      pump();
    });
    // When the page goes, its programs' input ends; the programs go on.
    ws.on('close', () => {
      for (const r of conn.interactive) r.input.end();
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
    async function handle({ type, code, data }) {
      if (type === 'ping') send({ type: 'pong' });
      else if (type === 'compile') await compile(code);
      else if (type === 'run') run(has('stdin') && data === 'stdin');
      else if (type === 'hello' && hello) {
        conn.saidHello = true;
        conn.words = new Set(data.split(' ').filter(Boolean));
        send({ type: 'hello', data: helloData });
      } else if (type === 'stop' && has('stop')) {
        for (const r of conn.runs) r.end('stopped');
      } else if (type === 'stdin' && has('stdin')) {
        latestInteractive()?.write(data);
      } else if (type === 'stdin_end' && has('stdin')) {
        latestInteractive()?.input.end();
      }
    }
    // The most recently started interactive run whose program is alive.
    function latestInteractive() {
      return conn.interactive.findLast((r) => !r.finished) ?? null;
    }
    async function compile(source) {
      send({ type: 'compile_start' });
      const started = performance.now();
      const space = workspace();
      if (!compiler) return send({ type: 'compile_error', errors: '네이티브컴파일러를 찾을 수 없습니다' });
      space.program = null;
      const result = compileSource(source);
      await sleep(result.sleepMs);
      const seconds = ((performance.now() - started) / 1000).toFixed(2);
      if (!result.ok) return send({ type: 'compile_error', errors: result.output });
      if (result.noExecutable) {
        return send({ type: 'compile_error', errors: `컴파일은 완료되었으나 출력 파일을 찾을 수 없습니다: stat ${space.exePath}: No such file or directory\n${result.output}` });
      }
      space.program = result;
      conn.lastExe = space.exePath;
      send({ type: 'compile_success', data: `컴파일 성공 (${seconds}초)`, exe_path: space.exePath });
    }
    function run(interactive) {
      const startFailed = (texts) => {
        for (const data of texts) send({ type: 'stderr', data });
        if (has('start_exit')) send({ type: 'run_exit', data: 'start_failed', code: -1 });
      };
      if (conn.lastExe === '') return startFailed([NO_BUILD_TEXT]);
      const program = workspace().program;
      if (!program) return startFailed(notThere(conn.lastExe));
      const controller = new AbortController();
      const startedAt = performance.now();
      let endedBy = '';
      let limit = null;
      const entry = {
        finished: false,
        input: interactive ? new ProgramInput() : null,
        end(reason) {
          if (endedBy) return;
          endedBy = reason;
          controller.abort();
        },
        // The limit counts from the later of the start and the last input,
        // under a ceiling for the whole run.
        armLimit(fromMs) {
          clearTimeout(limit);
          const ceiling = startedAt + inputCeilingMs;
          const due = interactive ? Math.min(fromMs + timeLimitMs, ceiling) : fromMs + timeLimitMs;
          limit = setTimeout(() => entry.end(has('exit_reason') ? 'time_limit' : 'limit'), Math.max(0, due - performance.now()));
        },
        write(text) {
          if (entry.input.ended) return;
          const bytes = Buffer.from(text, 'utf8');
          if (entry.input.buffer.length + bytes.length > INPUT_BOUND_BYTES) {
            // A program that does not read: it gets the end of its input
            // rather than a text with a hole in it.
            entry.input.end();
            writeLog('프로그램이 입력을 읽지 않아 입력을 닫았습니다');
            return;
          }
          entry.input.push(bytes);
          if (bytes.length > 0) entry.armLimit(performance.now());
        },
      };
      conn.runs.add(entry);
      allRuns.add(entry);
      if (interactive) conn.interactive.push(entry);
      entry.armLimit(startedAt);
      const outputs = {};
      for (const stream of ['stdout', 'stderr']) outputs[stream] = new RunOutput(stream, send, conn.words.has('batch') && has('batch'), interactive);
      const io = {
        signal: controller.signal,
        crashStatus,
        write: (stream, bytes) => outputs[stream].feed(bytes),
        sleep: (ms) => abortableSleep(ms, controller.signal),
        readLine: () => (entry.input ?? nullInput).readLine(controller.signal),
        readAll: () => (entry.input ?? nullInput).readAll(controller.signal),
      };
      runProgram(program, io).then((status) => {
        clearTimeout(limit);
        entry.finished = true;
        entry.input?.end();
        conn.runs.delete(entry);
        allRuns.delete(entry);
        conn.interactive = conn.interactive.filter((r) => r !== entry);
        outputs.stdout.finish();
        outputs.stderr.finish();
        // Programs end with their own status; one the agent ended, with 1.
        const code = status === null ? 1 : status >>> 0;
        const reason = endedBy === 'stopped' || endedBy === 'time_limit' ? endedBy : '';
        send({ type: 'run_exit', data: reason, code });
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

const abortableSleep = (ms, signal) => new Promise((resolve) => {
  if (signal.aborted) return resolve();
  const timer = setTimeout(resolve, ms);
  signal.addEventListener('abort', () => { clearTimeout(timer); resolve(); }, { once: true });
});

// One stream of a run's output on its way to the page: cut into lines as
// the agent does, the lines of one read sent together when the page asked
// for batches, and an unfinished line of an interactive run sent as it is
// once it has waited PARTIAL_LINE_MS.
class RunOutput {
  constructor(stream, send, batch, interactive) {
    this.stream = stream;
    this.send = send;
    this.batch = batch;
    this.interactive = interactive;
    this.lines = [];
    this.cutter = new LineCutter((line) => this.lines.push(line.toString('utf8') + '\n'));
    this.timer = null;
  }

  feed(bytes) {
    this.cutter.feed(bytes);
    this.flush();
    clearTimeout(this.timer);
    if (this.interactive && this.cutter.pending.length > 0) {
      this.timer = setTimeout(() => {
        const { text, rest } = completeCharacters(this.cutter.pending);
        this.cutter.pending = rest;
        if (text !== '') this.send({ type: this.stream, data: text });
      }, PARTIAL_LINE_MS);
    }
  }

  finish() {
    clearTimeout(this.timer);
    this.cutter.finish();
    this.flush();
  }

  flush() {
    const lines = this.lines;
    this.lines = [];
    if (!this.batch) {
      for (const data of lines) this.send({ type: this.stream, data });
      return;
    }
    let data = '';
    let bytes = 0;
    for (const line of lines) {
      const size = Buffer.byteLength(line);
      if (bytes > 0 && bytes + size > BATCH_BYTES) {
        this.send({ type: this.stream, data });
        data = '';
        bytes = 0;
      }
      data += line;
      bytes += size;
    }
    if (data !== '') this.send({ type: this.stream, data });
  }
}

// The text of bytes up to the last whole UTF-8 character, and the rest.
function completeCharacters(bytes) {
  let end = bytes.length;
  let back = 0;
  while (back < 3 && end - back - 1 >= 0 && (bytes[end - back - 1] & 0xc0) === 0x80) back++;
  const lead = bytes[end - back - 1];
  const length = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 1;
  if (end - back - 1 >= 0 && length > back + 1) end = end - back - 1;
  return { text: bytes.subarray(0, end).toString('utf8'), rest: Buffer.from(bytes.subarray(end)) };
}

function parseArgs(argv) {
  const options = { log: (line) => process.stderr.write(line + '\n') };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--port' && /^\d+$/.test(argv[i + 1] ?? '')) options.port = Number(argv[++i]);
    else if (argv[i] === '--time-limit-ms' && /^\d+$/.test(argv[i + 1] ?? '')) options.timeLimitMs = Number(argv[++i]);
    else if (argv[i] === '--input-ceiling-ms' && /^\d+$/.test(argv[i + 1] ?? '')) options.inputCeilingMs = Number(argv[++i]);
    else if (argv[i] === '--no-hello') options.hello = false;
    else {
      process.stderr.write('usage: mock-agent.js [--port 9400] [--time-limit-ms 30000] [--input-ceiling-ms 600000] [--no-hello]\n');
      process.exit(2);
    }
  }
  return options;
}

// Started as a program, also through npm's bin symlink (paro-mock-agent),
// whose path is not this file's until resolved.
function startedAsProgram() {
  try {
    return fs.realpathSync(process.argv[1]) === fs.realpathSync(fileURLToPath(import.meta.url));
  } catch {
    return false;
  }
}

if (process.argv[1] && startedAsProgram()) {
  startMockAgent(parseArgs(process.argv.slice(2))).then((agent) => {
    process.stdout.write(`파로 에이전트 시작: ws://localhost:${agent.port}\n`);
  }, (err) => {
    process.stderr.write(`${timestamp()} ${err.message}\n`);
    process.exit(1);
  });
}
