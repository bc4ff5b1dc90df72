// Starts what the browser test talks to: the real built agent with the demo
// compiler beside it, the relay under Wine, the page's static server and the
// browser. Port 9400 is fixed and
// shared with other developers' agents, so starting waits for it to be free
// and tries again when another agent takes it first.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { launchBrowser } from './browser.js';

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const AGENT_PORT = 9400;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function acceptsConnections(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

export async function waitForPortFree(port, timeoutMs = 120000) {
  const end = Date.now() + timeoutMs;
  while (await acceptsConnections(port)) {
    if (Date.now() > end) throw new Error(`port ${port} is still taken after ${timeoutMs} ms`);
    await sleep(100);
  }
}

// A child process with its output collected as text.
function launch(command, args, options) {
  const child = spawn(command, args, { stdio: ['ignore', 'pipe', 'pipe'], ...options });
  const proc = {
    child,
    stdout: '',
    stderr: '',
    // Once everything the process wrote has been read ('close'), or a moment
    // after it exits: under Wine the first program of a fresh wineserver
    // starts Wine's own services, which hold its pipes open long after (and
    // our ends of them are closed then, or they would keep this process alive).
    exited: new Promise((resolve) => {
      child.once('close', (code, signal) => resolve({ code, signal }));
      child.once('exit', (code, signal) => setTimeout(() => {
        resolve({ code, signal });
        child.stdout.destroy();
        child.stderr.destroy();
      }, 1000));
    }),
    get running() { return child.exitCode === null && child.signalCode === null; },
    async stop() {
      if (proc.running) child.kill('SIGKILL');
      await proc.exited;
    },
  };
  child.stdout.setEncoding('utf8').on('data', (d) => { proc.stdout += d; });
  child.stderr.setEncoding('utf8').on('data', (d) => { proc.stderr += d; });
  return proc;
}

function copyExecutable(from, to) {
  fs.copyFileSync(from, to);
  fs.chmodSync(to, 0o755);
}

// AGENT_BIN: the built agent (default the debug build). DEMO_DIR: where the
// demo compiler was built (default beside that agent). AGENT_EMULATOR:
// "wine" for the Windows build.
export function agentSetup() {
  const agentBin = path.resolve(repoRoot, process.env.AGENT_BIN ?? 'build/debug/agent');
  const demoDir = path.resolve(repoRoot, process.env.DEMO_DIR ?? path.join(path.dirname(agentBin), 'demo'));
  const emulator = process.env.AGENT_EMULATOR ?? '';
  return { agentBin, demoDir, emulator, exeSuffix: agentBin.endsWith('.exe') ? '.exe' : '' };
}

// Lays out a scratch directory as a user would have it: the agent with the
// demo compiler beside it as compiler.exe, and a private temporary directory.
export function prepareAgentDir() {
  const { agentBin, demoDir, exeSuffix } = agentSetup();
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'paro-e2e-'));
  const agentDir = path.join(root, 'agent');
  const tmpDir = path.join(root, 'tmp');
  fs.mkdirSync(agentDir);
  fs.mkdirSync(tmpDir);
  copyExecutable(agentBin, path.join(agentDir, 'agent' + exeSuffix));
  copyExecutable(path.join(demoDir, 'demo-compiler' + exeSuffix), path.join(agentDir, 'compiler.exe'));
  copyExecutable(path.join(demoDir, 'demo-runtime' + exeSuffix), path.join(agentDir, 'demo-runtime' + exeSuffix));
  return { root, agentDir, tmpDir, agentPath: path.join(agentDir, 'agent' + exeSuffix) };
}

// Starts the agent in dirs (from prepareAgentDir) and resolves once it is
// the one listening on 9400.
export async function startAgent(dirs, { attempts = 10 } = {}) {
  const { emulator } = agentSetup();
  // Under Wine a TMPDIR makes Wine pass over the user environment of its
  // registry, and the agent started so could not tell the relay's
  // connections as ours; the Windows build takes its temporary directory
  // from the prefix, as the black-box harness has it.
  const env = { ...process.env, ...(emulator ? {} : { TMPDIR: dirs.tmpDir }), LANG: 'C.UTF-8', WINEDEBUG: '-all' };
  for (let attempt = 1; attempt <= attempts; attempt++) {
    await waitForPortFree(AGENT_PORT);
    const agent = emulator
      ? launch(emulator, [dirs.agentPath], { cwd: dirs.root, env })
      : launch(dirs.agentPath, [], { cwd: dirs.root, env });
    // Listening, and still alive a moment later: the port is ours, not
    // another agent's that won the race (ours then exits with status 1).
    const end = Date.now() + 60000;
    while (agent.running && Date.now() < end && !(await acceptsConnections(AGENT_PORT))) await sleep(50);
    await sleep(300);
    if (agent.running && (await acceptsConnections(AGENT_PORT))) return agent;
    await agent.stop();
    if (!/in use|only one usage|10048/i.test(agent.stderr)) {
      throw new Error(`the agent did not start:\n${agent.stdout}${agent.stderr}`);
    }
  }
  throw new Error('port 9400 was taken by another agent every time');
}

// Under Wine the agent lets in only Windows processes of our own user, and
// Chromium is a Linux process: the page reaches the agent through the
// fixture relay, a Windows program that forwards a port of its own to 9400.
// Resolves with the agent's URL for the page (?agent=...), and a stop().
export async function startRelay() {
  const { agentBin, emulator } = agentSetup();
  const relay = path.join(path.dirname(agentBin), 'fixtures', 'fixture-relay.exe');
  if (!emulator || !fs.existsSync(relay)) return { url: `ws://127.0.0.1:${AGENT_PORT}/`, stop: async () => {} };
  const proc = launch(emulator, [relay, '0', String(AGENT_PORT)], { env: { ...process.env, WINEDEBUG: '-all' } });
  const end = Date.now() + 60000;
  let ready;
  while (!(ready = /^ready (\d+)\r?\n/m.exec(proc.stdout))) {
    if (!proc.running || Date.now() > end) throw new Error(`the relay did not start:\n${proc.stderr}`);
    await sleep(20);
  }
  return { url: `ws://127.0.0.1:${ready[1]}/`, stop: () => proc.stop() };
}

// Serves web/ with `node web/serve.js`, on 3000 or else 3001 (both origins
// the agent accepts); resolves with the server and the page's address.
export async function startPageServer({ attempts = 20 } = {}) {
  for (let attempt = 0; attempt < attempts; attempt++) {
    for (const port of [3000, 3001]) {
      const server = launch(process.execPath, [path.join(repoRoot, 'web/serve.js'), '--port', String(port)], {});
      while (server.running && !server.stdout.includes('playground page:')) await sleep(20);
      if (server.running) return { server, port };
      if (!/taken/.test(server.stderr)) throw new Error('the page server did not start: ' + server.stderr);
    }
    await sleep(500);
  }
  throw new Error('ports 3000 and 3001 stayed taken');
}

// Everything a browser suite needs, started in order and ended together by
// stop(): the agent in a scratch folder, the relay, the page server and a
// browser (hostRules as launchBrowser takes them). A suite that stops the
// agent mid-way starts it again with startAgentAgain(). When one of them
// cannot start, those already started are ended before the error goes on.
export async function startServices({ hostRules } = {}) {
  const services = {
    dirs: prepareAgentDir(),
    agent: null,
    relay: null,
    pageServer: null,
    browser: null,
    // The demo page on the page server, from host, talking to the agent.
    pageUrl(host = 'localhost') {
      return `http://${host}:${this.pageServer.port}/?agent=${encodeURIComponent(this.relay.url)}`;
    },
    async startAgentAgain() {
      this.agent = await startAgent(this.dirs);
    },
    async stop() {
      await this.browser?.close();
      await this.pageServer?.server.stop();
      await this.relay?.stop();
      await this.agent?.stop();
      fs.rmSync(this.dirs.root, { recursive: true, force: true });
    },
  };
  try {
    services.agent = await startAgent(services.dirs);
    services.relay = await startRelay();
    services.pageServer = await startPageServer();
    services.browser = await launchBrowser({ hostRules });
  } catch (err) {
    await services.stop();
    throw err;
  }
  return services;
}
