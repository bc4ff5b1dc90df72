// Runs that read what the page types: after hello, {"type":"run","data":"stdin"}
// gives the program a pipe as its standard input, fed by stdin messages and
// ended by stdin_end; a line it has begun shows before it reads; a program
// that does not read holds up nothing and no memory grows for it; the time
// limit counts from the last input. Without hello, or for a run that did not
// ask, nothing changes.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { compileOn, connect, isWindows, sharedAgentAndClient, startAgent } from './harness.js';

async function build(client, source) {
  const done = await compileOn(client, source);
  assert.equal(done.json.type, 'compile_success', done.raw);
}

async function sayHello(client) {
  client.send({ type: 'hello' });
  assert.equal((await client.next()).type, 'hello');
}

// Waits until the page has had everything sent before a ping; nothing else
// may come meanwhile.
async function settled(client, timeoutMs = 10000) {
  client.send({ type: 'ping' });
  assert.deepEqual(await client.until((m) => m.type === 'pong', timeoutMs), [{ type: 'pong' }]);
}

const runExit = (m) => m.type === 'run_exit';

// The agent process's private memory in use, in MiB.
function privateMiB(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/^RssAnon:\s+(\d+)/m.exec(status)[1]) / 1024;
}

describe('interactive runs', () => {
  const shared = sharedAgentAndClient();

  test('get the lines they read in order, and stdin_end is their end of input', async () => {
    const { client } = shared;
    await sayHello(client);
    await build(client, 'readline\nreadline\nstdin');
    client.send({ type: 'run', data: 'stdin' });
    client.send({ type: 'stdin', data: '첫째\n' });
    client.send({ type: 'stdin', data: '둘째\nrest' });
    client.send({ type: 'stdin_end' });
    assert.deepEqual(await client.until(runExit), [
      { type: 'stdout', data: '첫째\n' },
      { type: 'stdout', data: '둘째\n' },
      { type: 'stdout', data: '4\n' },
      { type: 'run_exit' },
    ]);
  });

  test('show a prompt without a line feed before they read the answer', async () => {
    const { client } = shared;
    await sayHello(client);
    await build(client, 'ask 이름을 입력하세요: \nout 끝');
    client.send({ type: 'run', data: 'stdin' });
    // The program waits for its answer, which is sent only once the prompt is here.
    assert.equal((await client.nextRaw()).raw, '{"type":"stdout","data":"이름을 입력하세요: "}');
    client.send({ type: 'stdin', data: '파로\n' });
    assert.deepEqual(await client.until(runExit), [
      { type: 'stdout', data: '파로\n' },
      { type: 'stdout', data: '끝\n' },
      { type: 'run_exit' },
    ]);
  });

  test('input goes to the interactive run started last, and none is left for one that has ended', async () => {
    const { client } = shared;
    await sayHello(client);
    await build(client, 'readline');
    client.send({ type: 'run', data: 'stdin' });
    client.send({ type: 'stdin', data: 'one\n' });
    assert.deepEqual(await client.until(runExit), [{ type: 'stdout', data: 'one\n' }, { type: 'run_exit' }]);
    client.send({ type: 'stdin', data: 'nobody\n' });
    client.send({ type: 'stdin_end' });
    await settled(client);
  });

  test('input without hello, or for a run that did not ask, has no effect', async () => {
    // A page that never said hello: the run reads the null device whatever it asks.
    const page = await connect();
    try {
      await build(page, 'stdin');
      page.send({ type: 'stdin', data: 'early\n' });
      page.send({ type: 'run', data: 'stdin' });
      page.send({ type: 'stdin', data: 'x\n' });
      page.send({ type: 'stdin_end' });
      assert.deepEqual(await page.until(runExit), [{ type: 'stdout', data: '0\n' }, { type: 'run_exit' }]);
      await settled(page);
    } finally {
      page.close();
    }
    // After hello, a run that did not ask.
    const { client } = shared;
    await sayHello(client);
    await build(client, 'stdin');
    client.send({ type: 'run' });
    client.send({ type: 'stdin', data: 'x\n' });
    assert.deepEqual(await client.until(runExit), [{ type: 'stdout', data: '0\n' }, { type: 'run_exit' }]);
    await settled(client);
  });
});

test('a program that never reads while the page sends 10 MB holds up nothing, grows no memory, and reads the end of its input', async () => {
  // The sanitizers of a debug build keep freed memory aside for a while;
  // here it is to be used again at once, as a plain build does.
  const agent = await startAgent({ env: { ASAN_OPTIONS: 'quarantine_size_mb=0' } });
  const flooder = await connect();
  const other = await connect();
  try {
    const flag = path.join(agent.root, 'read now');
    await sayHello(flooder);
    await build(flooder, `waitfile ${isWindows ? 'Z:' : ''}${flag}\nstdin`);
    await settled(other);
    const before = privateMiB(agent.child.pid);

    flooder.send({ type: 'run', data: 'stdin' });
    const piece = 'x'.repeat(64 * 1024);
    for (let sent = 0; sent < 10e6; sent += piece.length) {
      flooder.send({ type: 'stdin', data: piece });
      if (sent % (1024 * 1024) === 0) await settled(other, 60000);
    }
    // Everything has been handled once the flooder's own ping is answered.
    await settled(flooder, 60000);
    await settled(other);
    const grown = privateMiB(agent.child.pid) - before;
    assert.ok(grown < 6, `the agent grew by ${grown.toFixed(1)} MiB`);
    await agent.waitForLog(/입력을 닫았습니다/);

    fs.writeFileSync(flag, '');
    const rest = await flooder.until(runExit, 60000);
    assert.equal(rest.length, 2, JSON.stringify(rest));
    const got = Number(rest[0].data);
    assert.ok(got < 2 * 1024 * 1024, `the program read ${got} bytes`);
    assert.deepEqual(rest[1], { type: 'run_exit' }, 'it read its end of input and ended by itself');
    assert.equal(agent.stderrText().match(/입력을 닫았습니다/g).length, 1, 'one log line');
  } finally {
    flooder.close();
    other.close();
    await agent.stop();
  }
});

// In real time, so Linux only: the Windows build follows the same code.
test('the time limit counts from the last input: a program that waits 20 s for each of two lines is not ended at 30 s',
  { skip: isWindows ? 'real time: Linux only' : false, timeout: 120000 }, async () => {
    const agent = await startAgent();
    const client = await connect();
    try {
      await sayHello(client);
      await build(client, 'readline\nreadline');
      client.send({ type: 'run', data: 'stdin' });
      await new Promise((resolve) => setTimeout(resolve, 20000));
      client.send({ type: 'stdin', data: 'one\n' });
      assert.deepEqual(await client.next(), { type: 'stdout', data: 'one\n' });
      await new Promise((resolve) => setTimeout(resolve, 20000));
      client.send({ type: 'stdin', data: 'two\n' });
      assert.deepEqual(await client.until(runExit), [{ type: 'stdout', data: 'two\n' }, { type: 'run_exit' }]);
    } finally {
      client.close();
      await agent.stop();
    }
  });
