// What the agent starts never outlives it, and the agent's own handling of
// compilers and programs that cannot start or whose files are held open.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { compileOn, connect, hostCommand, isWindows, linuxHostOnly, runOn, sleep, startAgent } from './harness.js';

async function build(client, source) {
  const done = await compileOn(client, source);
  assert.equal(done.json.type, 'compile_success', JSON.stringify(done.json));
}

// Live processes (zombies do not count) whose command line names
// playground.exe and whose environment carries marker. Under Wine too each
// Windows process is a Linux process with its own /proc entry.
function programsMarked(marker) {
  return fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p)).filter((p) => {
    try {
      const stat = fs.readFileSync(`/proc/${p}/stat`, 'latin1');
      if (/^\d+ \(.*\) [ZX]/s.test(stat)) return false;
      return fs.readFileSync(`/proc/${p}/cmdline`, 'utf8').includes('playground.exe') &&
        fs.readFileSync(`/proc/${p}/environ`, 'latin1').split('\0').includes(marker);
    } catch {
      return false;
    }
  });
}

describe('programs end with the agent', () => {
  test('a program knows it is bound to the agent', async () => {
    const agent = await startAgent();
    try {
      const client = await connect();
      await build(client, 'injob');
      assert.deepEqual(await runOn(client), [{ type: 'stdout', data: 'yes\n' }, { type: 'run_exit' }]);
      client.close();
    } finally {
      await agent.stop();
    }
  });

  test('killing the agent during a run ends the program', { skip: linuxHostOnly('/proc to find the program') }, async (t) => {
    const marker = `PARO_TEST_MARK=${process.pid}-${Date.now()}`;
    const agent = await startAgent({ env: { PARO_TEST_MARK: marker.split('=')[1] } });
    try {
      const client = await connect();
      await build(client, 'out started\nspin');
      client.send({ type: 'run' });
      assert.deepEqual(await client.next(), { type: 'stdout', data: 'started\n' });
      assert.equal(programsMarked(marker).length, 1, 'the program runs');
      const killed = Date.now();
      await agent.stop();  // SIGKILL: no chance to clean up
      while (programsMarked(marker).length > 0 && Date.now() - killed < 10000) await sleep(20);
      const ms = Date.now() - killed;
      t.diagnostic(`program gone ${ms} ms after the agent was killed`);
      assert.deepEqual(programsMarked(marker), [], 'the program outlived the agent');
    } finally {
      await agent.stop();
      for (const pid of programsMarked(marker)) process.kill(Number(pid), 'SIGKILL');
    }
  });
});

test('a compiler that cannot be started gives an empty compile_error and a log line', async () => {
  const agent = await startAgent({ compilers: [] });
  try {
    // Neither an ELF file nor a Windows program.
    const compiler = path.join(agent.agentDir, 'compiler.exe');
    fs.writeFileSync(compiler, 'this is no program\n');
    fs.chmodSync(compiler, 0o755);
    const client = await connect();
    const done = await compileOn(client, 'out x');
    assert.equal(done.raw, '{"type":"compile_error"}');
    await agent.waitForLog(/\d{2}:\d{2}:\d{2} 네이티브컴파일러를 실행할 수 없습니다: start .*compiler\.exe: \S/);
    client.close();
  } finally {
    await agent.stop();
  }
});

// Starts the program stand-in holding a workspace file open without sharing
// it for ms, as a scanner does; resolves once it holds the file.
function holdFile(agent, windowsPath, ms) {
  const holder = path.join(agent.agentDir, 'fixture-program.exe');
  const child = spawn(...hostCommand(holder, ['--lock', windowsPath, String(ms)]), {
    env: { ...process.env, LANG: 'C.UTF-8', WINEDEBUG: '-all' },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '';
  let err = '';
  const exited = new Promise((resolve) => child.once('exit', (code) => resolve(code)));
  const locked = new Promise((resolve, reject) => {
    child.stdout.on('data', (d) => { out += d; if (out.includes('locked')) resolve(); });
    child.stderr.on('data', (d) => { err += d; });
    // 'close', not 'exit': a holder that said "locked" and has already
    // exited may still have that word waiting in the pipe, to be read after
    // 'exit' is emitted.
    child.once('close', (code) => reject(new Error(`holder exited ${code}: ${err}`)));
  });
  return { locked, exited };
}

describe('files held open for a moment by another process', { skip: !isWindows && 'Windows sharing modes' }, () => {
  const workFile = (agent, name) => agent.exePath.replace(/playground\.exe$/, name);
  const cases = [
    { name: 'the old executable during a compile', file: 'playground.exe', then: 'compile' },
    { name: 'the source during a compile', file: 'playground.파로', then: 'compile' },
    { name: 'the executable at the start of a run', file: 'playground.exe', then: 'run' },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const agent = await startAgent();
      try {
        const client = await connect();
        await build(client, 'out first');
        const holder = holdFile(agent, workFile(agent, c.file), 300);
        await holder.locked;
        if (c.then === 'compile') {
          await build(client, 'out second');
          assert.deepEqual(await runOn(client), [{ type: 'stdout', data: 'second\n' }, { type: 'run_exit' }]);
        } else {
          assert.deepEqual(await runOn(client), [{ type: 'stdout', data: 'first\n' }, { type: 'run_exit' }]);
        }
        assert.equal(await holder.exited, 0);
        client.close();
      } finally {
        await agent.stop();
      }
    });
  }
});

// After hello, stop and the time limit end the program and everything it
// started; so does the agent's own end. The helper keeps the run's output
// open for 120 s after the program has ended, as a careless program's
// background process would.
describe('a run ends whole', { skip: isWindows && 'Linux: process trees found through /proc' }, () => {
  const helperSource = 'holdpipes 120000\nout started';

  async function startMarked() {
    const marker = `PARO_TEST_MARK=${process.pid}-${Date.now()}-${Math.random()}`;
    const agent = await startAgent({ env: { PARO_TEST_MARK: marker.split('=')[1] } });
    return { agent, marker };
  }

  async function helloAndBuild(source) {
    const client = await connect();
    client.send({ type: 'hello' });
    assert.equal((await client.next()).type, 'hello');
    await build(client, source);
    return client;
  }

  const cases = [
    { name: 'stop', end: (client) => client.send({ type: 'stop' }), reason: 'stopped' },
    { name: 'the time limit', end: () => {}, reason: 'time_limit' },
  ];
  for (const c of cases) {
    test(`after hello, ${c.name} ends the program and what it started, and run_exit follows`, async () => {
      const { agent, marker } = await startMarked();
      try {
        const client = await helloAndBuild(helperSource);
        client.send({ type: 'run' });
        assert.deepEqual(await client.next(), { type: 'stdout', data: 'started\n' });
        assert.ok(programsMarked(marker).length >= 1, 'the helper runs');
        c.end(client);
        assert.deepEqual(await client.next(60000), { type: 'run_exit', data: c.reason, code: 1 });
        assert.deepEqual(programsMarked(marker), [], 'a process of the run is left');
        client.close();
      } finally {
        await agent.stop();
        for (const pid of programsMarked(marker)) process.kill(Number(pid), 'SIGKILL');
      }
    });
  }

  test('an agent ended by SIGTERM leaves no process of a run behind', async () => {
    const { agent, marker } = await startMarked();
    try {
      const client = await helloAndBuild('holdpipes 120000\nout started\nspin');
      client.send({ type: 'run' });
      assert.deepEqual(await client.next(), { type: 'stdout', data: 'started\n' });
      assert.equal(programsMarked(marker).length, 2, 'the program and its helper run');
      agent.child.kill('SIGTERM');
      await agent.exited;
      assert.equal(agent.child.signalCode, 'SIGTERM', 'the agent ends by the signal, as before');
      assert.deepEqual(programsMarked(marker), [], 'a process of the run outlived the agent');
    } finally {
      await agent.stop();
      for (const pid of programsMarked(marker)) process.kill(Number(pid), 'SIGKILL');
    }
  });
});
