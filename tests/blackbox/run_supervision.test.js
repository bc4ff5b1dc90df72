// A run's time limit and the reading of its output need no thread at run
// time: under a process limit that leaves no thread to spare, a program is
// either ended at its limit with all its output delivered, or not started
// at all, and then the page hears why. Linux, as root: the agent runs as
// another user (the limit does not bind root) under prlimit --nproc.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import { describe, test } from 'node:test';
import { PORT, compileOn, connect, isWindows, sleep, startAgent } from './harness.js';

// A user of its own, so that no other process counts against its limit.
const UID = 47113;
const asRoot = !isWindows && process.getuid?.() === 0;

// The agent lets in only processes of its own user, so the test's pages
// reach it through a relay that runs as that user.
const RELAY_PORT = 9401;
const relayScript = `
  const net = require('node:net');
  net.createServer((page) => {
    const agent = net.connect(${PORT}, '127.0.0.1');
    page.pipe(agent).on('error', () => {});
    agent.pipe(page).on('error', () => {});
    page.on('close', () => agent.destroy());
    agent.on('close', () => page.destroy());
  }).listen(${RELAY_PORT}, '127.0.0.1', () => console.log('ready'));`;

async function startRelay(uid) {
  const relay = spawn('setpriv', [`--reuid=${uid}`, `--regid=${uid}`, '--clear-groups', process.execPath, '-e', relayScript],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  await new Promise((resolve, reject) => {
    relay.stdout.once('data', resolve);
    relay.once('exit', (code) => reject(new Error('relay exited: ' + code)));
  });
  return relay;
}

// Threads of all processes of the user.
function tasksOf(uid, exceptPid = 0) {
  let tasks = 0;
  let processes = 0;
  for (const pid of fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    let status;
    try { status = fs.readFileSync(`/proc/${pid}/status`, 'utf8'); } catch { continue; }
    if (Number(/^Uid:\s+(\d+)/m.exec(status)?.[1]) !== uid) continue;
    if (Number(pid) === exceptPid) {
      tasks += Number(/^Threads:\s+(\d+)/m.exec(status)?.[1] ?? 1);
      continue;
    }
    processes += 1;
    tasks += Number(/^Threads:\s+(\d+)/m.exec(status)?.[1] ?? 1);
  }
  return { tasks, processes };
}

// Builds source, leaves the agent `spare` new tasks, and runs it. Resolves
// with the run's messages: up to run_exit, or a start failure and the
// silence after it.
async function runWithSpareTasks(source, spare) {
  const agent = await startAgent({ runAs: { uid: UID, gid: UID } });
  const relay = await startRelay(UID);
  const connections = [];
  try {
    const page = await connect(undefined, '/', RELAY_PORT);
    connections.push(page);
    const built = await compileOn(page, source);
    assert.equal(built.json.type, 'compile_success', built.raw);
    // Threads left waiting for work by earlier connections would serve the
    // run without a new task: these connections take them.
    for (let i = 0; i < 8; i++) connections.push(await connect(undefined, '/', RELAY_PORT));
    // Threads that were ending their last job settle: the count is taken
    // once it has held still for a few looks (a busy machine may take long).
    let before = tasksOf(UID, relay.pid);
    for (let still = 0; still < 3;) {
      await sleep(100);
      const now = tasksOf(UID, relay.pid);
      still = now.tasks === before.tasks ? still + 1 : 0;
      before = now;
    }
    // As the agent's user: a process may lower its own user's limits
    // without the capability that root may lack in a container.
    execFileSync('setpriv', [`--reuid=${UID}`, `--regid=${UID}`, '--clear-groups',
      'prlimit', '--pid', String(agent.child.pid), `--nproc=${before.tasks + spare}`]);
    const sent = Date.now();
    page.send({ type: 'run' });
    const messages = [];
    const startFailure = `start ${agent.exePath}: Resource temporarily unavailable\n`;
    for (;;) {
      const m = await page.next(45000);
      messages.push(m);
      if (m.type === 'run_exit') break;
      if (m.type === 'stderr' && m.data === startFailure) {
        await page.expectSilence(1000);
        assert.equal(tasksOf(UID, relay.pid).processes, 1, 'no program was started');
        return { started: false, messages };
      }
    }
    return { started: true, messages, ms: Date.now() - sent };
  } finally {
    for (const c of connections) c.close();
    relay.kill('SIGKILL');
    await agent.stop();
    fs.rmSync(agent.root, { recursive: true, force: true });
  }
}

describe('runs under a process limit', { skip: asRoot ? false : 'needs root on Linux' }, () => {
  test('a program that would fill its stderr pipe is read to its end, or not started', async () => {
    // 2,000 lines of 41 bytes: more than the pipe holds, and stdout stays
    // silent until the end.
    const source = `errrep 2000 ${'e'.repeat(40)}\\n\nout done`;
    const outcomes = [];
    for (const spare of [0, 1, 2, 3]) {
      const run = await runWithSpareTasks(source, spare);
      outcomes.push(run.started);
      if (!run.started) continue;
      const stderr = run.messages.filter((m) => m.type === 'stderr');
      assert.equal(stderr.length, 2000, `spare ${spare}`);
      assert.ok(stderr.every((m) => m.data === 'e'.repeat(40) + '\n'));
      assert.deepEqual(run.messages.filter((m) => m.type !== 'stderr'), [{ type: 'stdout', data: 'done\n' }, { type: 'run_exit' }]);
    }
    assert.equal(outcomes[0], false, 'without a thread for the run, nothing starts');
    assert.ok(outcomes.includes(true), `no limit let the run start: ${outcomes}`);
  });

  test('a program that runs past its limit is ended at the limit, or not started', async () => {
    const source = 'out before\nerr also\nsleep 40000\nout after';
    const outcomes = [];
    for (const spare of [2, 3]) {
      const run = await runWithSpareTasks(source, spare);
      outcomes.push(run.started);
      if (!run.started) continue;
      assert.deepEqual(run.messages.filter((m) => m.type === 'stdout'), [{ type: 'stdout', data: 'before\n' }]);
      assert.deepEqual(run.messages.filter((m) => m.type === 'stderr'), [{ type: 'stderr', data: 'also\n' }]);
      assert.deepEqual(run.messages.at(-1), { type: 'run_exit', code: 1 });
      assert.ok(run.ms >= 29000 && run.ms <= 34000, `spare ${spare}: run_exit after ${run.ms} ms`);
    }
    assert.ok(outcomes.includes(true), `no limit let the run start: ${outcomes}`);
  });
});
