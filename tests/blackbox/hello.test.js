// hello: a page learns the agent's version and what it offers, and opts in
// to it for its own connection. A connection that never says hello gets the
// agent's behaviour exactly as before.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, test } from 'node:test';
import { compileOn, connect, isWindows, runOn, sharedAgentAndClient } from './harness.js';

// The version is set in one place, the build's project() line.
const cmakeLists = fs.readFileSync(
  path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'CMakeLists.txt'), 'utf8');
const version = /project\(\s*\S+\s+VERSION\s+(\S+)/.exec(cmakeLists)[1];
const helloAnswer = `{"type":"hello","data":"${version} stop exit_reason start_exit stdin own_build batch"}`;

async function build(client, source) {
  const done = await compileOn(client, source);
  assert.equal(done.json.type, 'compile_success', done.raw);
  return done.json.exe_path;
}

async function sayHello(client) {
  client.send({ type: 'hello' });
  assert.equal((await client.nextRaw()).raw, helloAnswer);
}

// Waits until the page has had the messages sent before a ping: the agent
// handles one connection's requests in order.
async function settled(client) {
  client.send({ type: 'ping' });
  assert.deepEqual(await client.until((m) => m.type === 'pong'), [{ type: 'pong' }]);
}

describe('hello', () => {
  const shared = sharedAgentAndClient();

  test('is answered with the version and the capabilities, every time, and needs nothing else', async () => {
    const client = await connect();
    try {
      assert.match(version, /^\d+\.\d+\.\d+$/);
      await sayHello(client);
      await sayHello(client);
      await settled(client);
    } finally {
      client.close();
    }
  });

  test('without hello: a run with no build has no run_exit, and stop ends nothing', async () => {
    const { client } = shared;
    client.send({ type: 'run' });
    assert.equal((await client.nextRaw()).raw, '{"type":"stderr","data":"컴파일된 파일이 없습니다\\n"}');
    await settled(client);

    // The program goes on past the stop and ends by itself.
    await build(client, 'out started\nsleep 500\nout still running\nexit 5');
    client.send({ type: 'run' });
    assert.equal((await client.nextRaw()).raw, '{"type":"stdout","data":"started\\n"}');
    client.send({ type: 'stop' });
    const rest = await client.until((m) => m.type === 'run_exit');
    assert.deepEqual(rest, [{ type: 'stdout', data: 'still running\n' }, { type: 'run_exit', code: 5 }]);
    await settled(client);
  });

  test('after hello: a run that cannot start ends with start_failed', async () => {
    const client = await connect();
    try {
      await sayHello(client);
      client.send({ type: 'run' });
      assert.equal((await client.nextRaw()).raw, '{"type":"stderr","data":"컴파일된 파일이 없습니다\\n"}');
      assert.equal((await client.nextRaw()).raw, '{"type":"run_exit","data":"start_failed","code":-1}');

      // A build whose program is gone by the time it is run.
      // After hello it lies in the connection's own folder.
      const built = await build(client, 'out never');
      fs.rmSync(path.join(shared.agent.workDir, built.split(/[\\/]/).at(-2), 'playground.exe'));
      client.send({ type: 'run' });
      const failure = await client.nextRaw();
      assert.equal(failure.json.type, 'stderr', failure.raw);
      assert.ok(failure.json.data.startsWith('start '), failure.raw);
      // Windows says what may have taken the file, before the run's end.
      if (isWindows) assert.match((await client.next()).data, /^실행할 파일이 없습니다\. /);
      assert.equal((await client.nextRaw()).raw, '{"type":"run_exit","data":"start_failed","code":-1}');
      await settled(client);
    } finally {
      client.close();
    }
  });

  test('after hello: stop ends this connection\'s running programs, and only those', async () => {
    const client = await connect();
    const other = await connect();
    try {
      await sayHello(client);
      await sayHello(other);
      await build(client, 'out started\nspin');
      client.send({ type: 'run' });
      client.send({ type: 'run' });
      let started = 0;
      await client.until((m) => m.type === 'stdout' && ++started === 2);
      // Another page's stop leaves these runs alone.
      other.send({ type: 'stop' });
      await settled(other);
      await client.expectSilence(300);

      client.send({ type: 'stop' });
      const exits = [(await client.nextRaw()).raw, (await client.nextRaw()).raw];
      assert.deepEqual(exits, Array(2).fill('{"type":"run_exit","data":"stopped","code":1}'));
      // Nothing is left to stop, and a program that ends by itself says no reason.
      client.send({ type: 'stop' });
      await build(client, 'exit 3');
      assert.deepEqual(await runOn(client), [{ type: 'run_exit', code: 3 }]);
      await settled(client);
    } finally {
      client.close();
      other.close();
    }
  });

  test('after hello: the time limit says so in run_exit', async () => {
    const client = await connect();
    try {
      await sayHello(client);
      await build(client, 'out started\nspin');
      const messages = await runOn(client, 60000);
      assert.deepEqual(messages.at(-1), { type: 'run_exit', data: 'time_limit', code: 1 });
      assert.equal(messages.length, 2);
    } finally {
      client.close();
    }
  });
});
