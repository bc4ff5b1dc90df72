// Starts the built agent the way a user does (the compiler stand-in beside
// it, port 9400) and talks to it as the playground page does.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before } from 'node:test';
import WebSocket from 'ws';

export const PORT = 9400;
export const ALLOWED_ORIGIN = 'http://localhost:3000';

// AGENT_BIN: the built agent. FIXTURES_DIR: where fixture-compiler and
// fixture-program were built. AGENT_EMULATOR: "wine" for the Windows build.
const agentBin = process.env.AGENT_BIN;
const fixturesDir = process.env.FIXTURES_DIR;
export const emulator = process.env.AGENT_EMULATOR || '';
// isWindows: the agent is the Windows build, under Wine or on Windows.
export const isWindows = agentBin ? agentBin.endsWith('.exe') : false;
const exeSuffix = isWindows ? '.exe' : '';
// Where that build runs. On a Windows machine (the hosted runners of
// .github/workflows/windows.yml, or a learner's PC) Node and its clients
// are Windows processes of the agent's own user; under Wine the tests are
// Linux processes that reach the agent through the relay.
export const onWindowsHost = process.platform === 'win32';
export const underWine = isWindows && !onWindowsHost && emulator === 'wine';

// A skip reason for a test that needs the Linux host (/proc, a pseudo-
// terminal through script, a second user through setpriv, prlimit): false
// there, and on a Windows machine the reason node --test prints with the
// skip.
export function linuxHostOnly(what) {
  return onWindowsHost ? `needs ${what}, which a Windows machine lacks` : false;
}

// [command, args] that start a Windows program of the tests' (a fixture):
// through the emulator under Wine, directly on Windows.
export function hostCommand(exe, args = []) {
  return emulator ? [emulator, [exe, ...args]] : [exe, args];
}

// A path of the test machine as the Windows build names it: Wine shows the
// Linux root as drive Z:.
export function windowsPathOf(hostPath) {
  return onWindowsHost ? hostPath : 'Z:' + hostPath.replaceAll('/', '\\');
}

if (!agentBin || !fixturesDir) {
  throw new Error('set AGENT_BIN and FIXTURES_DIR');
}

// Under Wine the temporary directory comes from the prefix (see
// scripts/wine-prefix.sh), not from TMPDIR. On Windows each agent gets one
// of the same name, through TEMP and TMP (see startAgent).
const wineWorkDir = path.join(process.env.WINEPREFIX ?? path.join(os.homedir(), '.wine'),
  'drive_c', 'users', 'Public', '임시 폴더', 'paro-playground');
const TEMP_FOLDER_NAME = '임시 폴더';

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

function copyExecutable(from, to) {
  fs.copyFileSync(from, to);
  fs.chmodSync(to, 0o755);
}

// Places the compiler stand-in (and the program it builds from) in dir under name.
export function installCompiler(dir, name = 'compiler.exe') {
  fs.mkdirSync(dir, { recursive: true });
  copyExecutable(path.join(fixturesDir, 'fixture-compiler' + exeSuffix), path.join(dir, name));
  copyExecutable(path.join(fixturesDir, 'fixture-program' + exeSuffix), path.join(dir, 'fixture-program' + exeSuffix));
}

// Whether something listens on the agent's port, read from the kernel's
// socket tables rather than by connecting: a connection would be one more
// peer for the agent to check, and perhaps to note in its log. Wine's
// sockets are the host's, so this holds for the Windows build too.
function portListening(port = PORT) {
  return onWindowsHost ? windowsPortListening(port) : procPortListening(port);
}

// Windows: netstat's TCP table. A listening socket is the row whose remote
// end is 0.0.0.0:0 (the state column is in the system's language).
function windowsPortListening(port) {
  const result = spawnSync('netstat', ['-a', '-n', '-p', 'TCP'], { encoding: 'latin1', windowsHide: true });
  if (result.status !== 0) throw new Error('netstat failed: ' + (result.stderr || result.error));
  return result.stdout.split(/\r?\n/).some((line) => {
    const [proto, local, remote] = line.trim().split(/\s+/);
    return proto === 'TCP' && local?.endsWith(':' + port) && remote === '0.0.0.0:0';
  });
}

function procPortListening(port) {
  const hexPort = ':' + port.toString(16).toUpperCase().padStart(4, '0');
  for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
    let text;
    try { text = fs.readFileSync(table, 'utf8'); } catch { continue; }
    for (const line of text.split('\n').slice(1)) {
      const [, local, , state] = line.trim().split(/\s+/);
      if (state === '0A' && local?.endsWith(hexPort)) return true;  // 0A: LISTEN
    }
  }
  return false;
}

export async function waitForPortFree(timeoutMs = 30000) {
  const end = Date.now() + timeoutMs;
  while (Date.now() < end) {
    if (!portListening()) return;
    await sleep(50);
  }
  throw new Error('port 9400 is still taken');
}

// Under Wine the agent can tell only Windows processes apart, and the tests
// are Linux ones: they reach the agent through the relay fixture, a Windows
// process of their own user. Each agent started under Wine gets one; the
// latest one still running serves every new connection.
const liveRelays = [];

// The port a test's connections go to: the relay in front of the agent
// under Wine, otherwise the agent's own.
export function agentPort() {
  return liveRelays.at(-1)?.port ?? PORT;
}

// Starts the relay fixture in front of 127.0.0.1:targetPort (under the
// emulator, if any); resolves once it listens, to {port, stop()}. While it
// runs, it is the one agentPort() names.
// Resolves with the child's exit once everything it wrote has been read, or
// a second after it exited: under Wine the first program of a fresh
// wineserver starts Wine's own services, which inherit that program's pipes
// and hold them long after. Our ends are then closed, or they would keep the
// test process alive after its last test.
function ended(child) {
  return new Promise((resolve) => {
    child.once('close', (code, signal) => resolve({ code, signal }));
    child.once('exit', (code, signal) => setTimeout(() => {
      child.stdout?.destroy();
      child.stderr?.destroy();
      resolve({ code, signal });
    }, 1000));
  });
}

export async function startRelay(targetPort = PORT, env = process.env) {
  const relayExe = path.join(fixturesDir, 'fixture-relay' + exeSuffix);
  const [command, commandArgs] = hostCommand(relayExe, ['0', String(targetPort)]);
  const child = spawn(command, commandArgs, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const exited = ended(child).then(({ code, signal }) => code ?? signal);
  const port = await new Promise((resolve, reject) => {
    child.stdout.on('data', (d) => {
      stdout += d;
      const ready = /^ready (\d+)\n/.exec(stdout);
      if (ready) resolve(Number(ready[1]));
    });
    // Settles nothing once the port is known.
    exited.then((code) => reject(new Error(`relay exited (${code}): ${stdout}${stderr}`)));
    child.once('error', reject);
  });
  const relay = {
    port,
    async stop() {
      const index = liveRelays.indexOf(relay);
      if (index >= 0) liveRelays.splice(index, 1);
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
      await exited;
    },
  };
  liveRelays.push(relay);
  return relay;
}

function chownTree(dir, uid, gid) {
  fs.chownSync(dir, uid, gid);
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, entry.name);
    if (entry.isDirectory()) chownTree(p, uid, gid); else fs.chownSync(p, uid, gid);
  }
}

// Starts an agent in a fresh directory. Options: compilers: {name: true} to
// place beside the agent (default compiler.exe); env: extra environment;
// cwd: working directory (default a fresh one); waitReady: wait for the port;
// launcher: [command, ...args] that starts the agent; stdin: 'pipe' to
// type into the agent (default none); throughCmd: under Wine, start it with
// cmd /c. Under Wine a relay is started beside it (see agentPort).
// runAs: {uid, gid} to start it as another user (Linux, as root).
// The agent started last, to tell in a failed connection's error whether it
// was still running.
let latestAgent = null;

function agentStatus() {
  const child = latestAgent?.child;
  if (!child || (child.exitCode === null && child.signalCode === null)) return '';
  return `; the agent had exited (code ${child.exitCode}, signal ${child.signalCode}), its log:\n${latestAgent.stderrText()}`;
}

export async function startAgent(options = {}) {
  const made = fs.mkdtempSync(path.join(os.tmpdir(), 'paro-agent-test-'));
  // Windows' temporary directory may come in 8.3 short form (RUNNER~1);
  // the long form is the one a path the agent reports will match.
  const root = onWindowsHost ? fs.realpathSync.native(made) : made;
  const agentDir = path.join(root, 'agent dir');
  fs.mkdirSync(agentDir);
  const agentPath = path.join(agentDir, 'agent' + exeSuffix);
  copyExecutable(agentBin, agentPath);
  const compilers = options.compilers ?? ['compiler.exe'];
  for (const name of compilers) installCompiler(agentDir, name);
  const tmpDir = path.join(root, 'tmp');
  fs.mkdirSync(tmpDir);
  const cwd = options.cwd ?? path.join(root, 'cwd');
  fs.mkdirSync(cwd, { recursive: true });
  // Wine ignores the user environment of its registry (PATH among it) when
  // TMPDIR is set, and the Windows build takes its temporary directory from
  // the prefix anyway.
  const tmpEnv = isWindows ? {} : { TMPDIR: tmpDir };
  // On Windows the agent takes its temporary directory from TEMP: one of
  // its own, named as the Wine prefix names it (a space, and not ASCII).
  const windowsTemp = path.join(root, TEMP_FOLDER_NAME);
  if (onWindowsHost) {
    fs.mkdirSync(windowsTemp);
    Object.assign(tmpEnv, { TEMP: windowsTemp, TMP: windowsTemp });
  }
  const env = { ...process.env, ...tmpEnv, LANG: 'C.UTF-8', WINEDEBUG: '-all', ...(options.env ?? {}) };
  if (isWindows) delete env.TMPDIR;
  let [command, args] = isWindows ? hostCommand(agentPath) : [agentPath, []];
  if (options.launcher) {
    // A command that starts the agent, given as its last argument.
    args = [...options.launcher.slice(1), command, ...args];
    command = options.launcher[0];
  }
  // Under Wine, started by cmd as a terminal's shell would: cmd shares the console.
  if (emulator && options.throughCmd) args = ['cmd', '/c', windowsPathOf(agentPath)];
  if (onWindowsHost && options.throughCmd) [command, args] = ['cmd.exe', ['/c', agentPath]];
  if (options.onTerminal) {
    if (onWindowsHost) throw new Error('onTerminal needs script, a Linux tool; skip with linuxHostOnly');
    // On a pseudo-terminal the agent writes to a console, not to a pipe.
    args = ['-qfec', [command, ...args].map((a) => `'${a}'`).join(' '), '/dev/null'];
    command = 'script';
  }
  if (options.runAs) {
    if (onWindowsHost) throw new Error('runAs needs setpriv, a Linux tool; skip with linuxHostOnly');
    // Another user's agent (Linux, as root): its files become that user's,
    // and setpriv starts it as that user, with no capability left.
    const { uid, gid } = options.runAs;
    chownTree(root, uid, gid);
    args = [`--reuid=${uid}`, `--regid=${gid}`, '--clear-groups', command, ...args];
    command = 'setpriv';
  }
  if (options.waitPortFree !== false) await waitForPortFree();
  const child = spawn(command, args, { cwd, env, stdio: [options.stdin ?? 'ignore', 'pipe', 'pipe'] });
  const agent = {
    root, agentDir, agentPath, tmpDir, cwd, child,
    stdout: Buffer.alloc(0),
    stderr: Buffer.alloc(0),
    exited: ended(child),
    workDir: onWindowsHost ? path.join(windowsTemp, 'paro-playground') : isWindows ? wineWorkDir : path.join(tmpDir, 'paro-playground'),
    // The executable's path as the agent reports it.
    exePath: onWindowsHost ? path.join(windowsTemp, 'paro-playground', 'playground.exe')
      : isWindows ? 'C:\\users\\Public\\임시 폴더\\paro-playground\\playground.exe' : path.join(tmpDir, 'paro-playground', 'playground.exe'),
    relay: null,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
      await agent.exited;
      await agent.relay?.stop();
    },
    stderrText() { return agent.stderr.toString('utf8'); },
    // Resolves when the log has a line matching re.
    async waitForLog(re, timeoutMs = 5000) {
      const end = Date.now() + timeoutMs;
      while (Date.now() < end) {
        if (re.test(agent.stderrText())) return;
        await sleep(20);
      }
      throw new Error(`no log line matching ${re} in:\n${agent.stderrText()}`);
    },
  };
  latestAgent = agent;
  child.stdout.on('data', (d) => { agent.stdout = Buffer.concat([agent.stdout, d]); });
  child.stderr.on('data', (d) => { agent.stderr = Buffer.concat([agent.stderr, d]); });
  if (underWine) {
    try {
      agent.relay = await startRelay(PORT, env);
    } catch (e) {
      await agent.stop();
      throw e;
    }
    // The relay serves this agent only, and ends with it.
    agent.exited.then(() => agent.relay.stop());
  }
  if (options.waitReady !== false) {
    const end = Date.now() + 30000;
    while (!portListening()) {
      if (child.exitCode !== null || child.signalCode !== null) throw new Error('agent exited: ' + agent.stderrText());
      if (Date.now() > end) throw new Error('agent did not start listening');
      await sleep(25);
    }
  }
  return agent;
}

// A page's connection: messages are queued as they arrive, raw and parsed.
export async function connect(origin = ALLOWED_ORIGIN, urlPath = '/', port = agentPort()) {
  const socket = new WebSocket(`ws://127.0.0.1:${port}${urlPath}`, { origin, perMessageDeflate: false });
  const client = {
    socket,
    queue: [],
    waiters: [],
    closed: false,
    closeInfo: null,
    send(message) {
      socket.send(typeof message === 'string' ? message : JSON.stringify(message));
    },
    // The next message as {raw, json}; rejects after timeoutMs.
    nextRaw(timeoutMs = 10000) {
      if (client.queue.length > 0) return Promise.resolve(client.queue.shift());
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => {
          client.waiters.splice(client.waiters.indexOf(waiter), 1);
          reject(new Error('no message within ' + timeoutMs + ' ms'));
        }, timeoutMs);
        const waiter = (m) => { clearTimeout(timer); resolve(m); };
        client.waiters.push(waiter);
      });
    },
    async next(timeoutMs) {
      return (await client.nextRaw(timeoutMs)).json;
    },
    // Collects messages up to and including the first one for which stop(json) is true.
    async until(stop, timeoutMs = 10000) {
      const messages = [];
      for (;;) {
        const m = await client.next(timeoutMs);
        messages.push(m);
        if (stop(m)) return messages;
      }
    },
    // Asserts that nothing arrives for ms milliseconds.
    async expectSilence(ms = 300) {
      await sleep(ms);
      if (client.queue.length > 0) throw new Error('unexpected message: ' + client.queue[0].raw);
    },
    close() {
      socket.close();
    },
  };
  socket.on('message', (data, isBinary) => {
    const raw = data.toString('utf8');
    const entry = { raw, isBinary, json: JSON.parse(raw) };
    const waiter = client.waiters.shift();
    if (waiter) waiter(entry); else client.queue.push(entry);
  });
  socket.on('close', (code, reason) => { client.closed = true; client.closeInfo = { code, reason: reason.toString() }; });
  await new Promise((resolve, reject) => {
    socket.once('open', resolve);
    socket.once('error', reject);
    socket.once('unexpected-response', (req, res) => reject(new Error('HTTP ' + res.statusCode)));
  });
  return client;
}

// Compiles source on client and returns the final message (after compile_start).
export async function compileOn(client, source) {
  client.send({ type: 'compile', code: source });
  const start = await client.nextRaw(60000);
  if (start.raw !== '{"type":"compile_start"}') throw new Error('expected compile_start, got ' + start.raw);
  return client.nextRaw(60000);
}

// Runs the last build on client and collects every message up to run_exit.
export async function runOn(client, timeoutMs = 60000) {
  client.send({ type: 'run' });
  return client.until((m) => m.type === 'run_exit', timeoutMs);
}

// Sends raw bytes and collects everything the agent sends back until it
// closes the connection or timeoutMs passes. port: where to connect (default
// agentPort(); PORT reaches the agent directly, past any relay).
export function rawExchange(bytes, timeoutMs = 2000, { stopWhen, port = agentPort() } = {}) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    let received = Buffer.alloc(0);
    let done = false;
    const finish = (closed) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      socket.destroy();
      resolve({ data: received, text: received.toString('latin1'), closed });
    };
    const timer = setTimeout(() => finish(false), timeoutMs);
    socket.on('connect', () => {
      for (const part of Array.isArray(bytes) ? bytes : [bytes]) socket.write(part);
    });
    socket.on('data', (d) => {
      received = Buffer.concat([received, d]);
      if (stopWhen && stopWhen(received)) finish(false);
    });
    socket.on('end', () => finish(true));
    socket.on('close', () => finish(true));
    socket.on('error', () => finish(true));
  });
}

// A minimal upgrade request; fields may be overridden or removed (null).
export function upgradeRequest(overrides = {}, { method = 'GET', target = '/' } = {}) {
  const headers = {
    Host: 'localhost:9400',
    Connection: 'Upgrade',
    Upgrade: 'websocket',
    'Sec-WebSocket-Version': '13',
    'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==',
    Origin: ALLOWED_ORIGIN,
    ...overrides,
  };
  let text = `${method} ${target} HTTP/1.1\r\n`;
  for (const [name, value] of Object.entries(headers)) {
    if (value !== null) text += `${name}: ${value}\r\n`;
  }
  return text + '\r\n';
}

// A masked client frame.
export function clientFrame(opcode, payload, { fin = true, rsv = 0, masked = true } = {}) {
  const data = Buffer.isBuffer(payload) ? payload : Buffer.from(payload ?? '');
  const mask = Buffer.from([0x12, 0x34, 0x56, 0x78]);
  let header;
  if (data.length < 126) {
    header = Buffer.from([(fin ? 0x80 : 0) | (rsv << 4) | opcode, (masked ? 0x80 : 0) | data.length]);
  } else if (data.length < 65536) {
    header = Buffer.from([(fin ? 0x80 : 0) | (rsv << 4) | opcode, (masked ? 0x80 : 0) | 126, data.length >> 8, data.length & 0xff]);
  } else {
    header = Buffer.alloc(10);
    header[0] = (fin ? 0x80 : 0) | (rsv << 4) | opcode;
    header[1] = (masked ? 0x80 : 0) | 127;
    header.writeBigUInt64BE(BigInt(data.length), 2);
  }
  if (!masked) return Buffer.concat([header, data]);
  const body = Buffer.from(data);
  for (let i = 0; i < body.length; i++) body[i] ^= mask[i % 4];
  return Buffer.concat([header, mask, body]);
}

// Parses the server frames in data (after the HTTP reply).
export function parseServerFrames(data) {
  const frames = [];
  let pos = 0;
  while (pos + 2 <= data.length) {
    const b0 = data[pos];
    const b1 = data[pos + 1];
    let len = b1 & 0x7f;
    let off = pos + 2;
    if (len === 126) { len = data.readUInt16BE(off); off += 2; } else if (len === 127) { len = Number(data.readBigUInt64BE(off)); off += 8; }
    if (off + len > data.length) break;
    frames.push({ fin: (b0 & 0x80) !== 0, opcode: b0 & 0x0f, masked: (b1 & 0x80) !== 0, payload: data.subarray(off, off + len) });
    pos = off + len;
  }
  return frames;
}

// Opens a raw WebSocket (handshake done) and returns the socket and what
// followed the 101 reply. Rejects when the connection ends or fails before
// that reply: nothing else would settle the wait then, and with the agent
// gone nothing would keep the test process alive either.
export function rawWebSocket() {
  return new Promise((resolve, reject) => {
    const socket = net.connect(agentPort(), '127.0.0.1');
    let received = Buffer.alloc(0);
    let upgraded = false;
    const state = {
      socket,
      frames: Buffer.alloc(0),
      ended: false,
      send(b) { socket.write(b); },
      async waitFrames(n, timeoutMs = 5000) {
        const end = Date.now() + timeoutMs;
        while (Date.now() < end) {
          const frames = parseServerFrames(state.frames);
          if (frames.length >= n) return frames;
          if (state.ended) return frames;
          await sleep(10);
        }
        return parseServerFrames(state.frames);
      },
      async waitEnd(timeoutMs = 5000) {
        const end = Date.now() + timeoutMs;
        while (!state.ended && Date.now() < end) await sleep(10);
        return state.ended;
      },
    };
    let failure = null;
    const fail = (why) => {
      socket.destroy();
      reject(new Error(why + agentStatus()));
    };
    socket.on('connect', () => socket.write(upgradeRequest()));
    socket.on('data', (d) => {
      if (upgraded) { state.frames = Buffer.concat([state.frames, d]); return; }
      received = Buffer.concat([received, d]);
      const end = received.indexOf('\r\n\r\n');
      if (end < 0) return;
      const head = received.subarray(0, end).toString('latin1');
      if (!head.startsWith('HTTP/1.1 101')) { fail('upgrade refused: ' + head); return; }
      upgraded = true;
      state.frames = received.subarray(end + 4);
      resolve(state);
    });
    socket.on('error', (e) => { failure = e; });
    socket.on('close', () => {
      state.ended = true;
      if (!upgraded) fail(`connection ${failure ? 'failed (' + failure.code + ')' : 'closed'} before the upgrade reply`);
    });
  });
}

// Starts an agent (options as for startAgent), calls prepare(agent) if
// given, connects a page to it and calls use({agent, client}); the page is
// closed and the agent stopped however use ends. Resolves to what use
// returns.
export async function withAgentAndClient(options, use, prepare = null) {
  const agent = await startAgent(options);
  try {
    if (prepare) await prepare(agent);
    const client = await connect();
    try {
      return await use({ agent, client });
    } finally {
      client.close();
    }
  } finally {
    await agent.stop();
  }
}

// Compiles source on a fresh agent started with options and returns the
// final message of the compile, as compileOn does.
export async function compileOnFreshAgent(options, source) {
  return withAgentAndClient(options, ({ client }) => compileOn(client, source));
}

// For a suite that shares one agent and one page connection: starts both
// before its tests and stops them after. The fields are set once it runs.
export function sharedAgentAndClient() {
  const shared = { agent: null, client: null };
  before(async () => {
    shared.agent = await startAgent();
    shared.client = await connect();
  });
  after(async () => {
    shared.client.close();
    await shared.agent.stop();
  });
  return shared;
}
